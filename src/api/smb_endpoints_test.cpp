// Share login and destination over a scripted SMB layer: every sentence and every stored value.
#include "api/smb_endpoints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queue/manager.h"
#include "queue/share_delivery.h"
#include "testing/api_harness.h"
#include "testing/fake_smb.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::FakeSmbLayer;
using testing::HttpReply;

class SmbApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiHarnessOptions options;
    options.smb = smb_;
    // The share delivery sends through the same layer.
    options.manager.smb = smb_;
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply Send(const std::string& method, const std::string& target, const Json& body) {
    HttpReply reply =
        testing::ReplyOf(h_->Fetch({.method = method, .target = target, .body = body.dump()}));
    replies_ += reply.body;
    return reply;
  }
  HttpReply PutDestino(const Json& body) { return Send("PUT", "/api/smb/destino", body); }
  std::string Stored(const std::string& key) {
    auto got = h_->Db().GetSetting(key);
    return got && got->found ? got->value : "<none>";
  }
  int64_t Queue(const std::string& status) {
    auto row = h_->Db().CreateDownload("https://files.test/" + status, "http", "");
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(
        h_->Db().QueueSMBEnvio(row->ID, {{.Local = "/nonexistent/a.sfc", .Rel = "a.sfc"}}, status));
    return row->ID;
  }

  std::shared_ptr<FakeSmbLayer> smb_ = std::make_shared<FakeSmbLayer>();
  std::unique_ptr<ApiHarness> h_;
  std::string replies_;
};

TEST_F(SmbApiTest, LoginSavesTheCredentialThenTests) {
  smb_->SetShares("smb://nas/", std::vector<std::string>{"Jogos"});
  smb_->SetError("smb://nas/privado", FakeSmbLayer::AuthRequired());

  HttpReply shares =
      Send("POST", "/api/smb/login",
           {{"url", "smb://nas/"}, {"user", " ana "}, {"pass", "segredo"}, {"domain", " CASA "}});
  ASSERT_EQ(shares.status, 200) << shares.body;
  EXPECT_EQ(shares.JsonBody()["tipo"], "compartilhamentos");
  EXPECT_EQ(shares.JsonBody()["mensagem"], "Achei 1 pasta compartilhada. Toque nela para usar.");

  HttpReply refused =
      Send("POST", "/api/smb/login", {{"url", "smb://nas/privado"}, {"user", ""}, {"pass", ""}});
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.JsonBody()["tipo"], "precisa_login");
  EXPECT_EQ(refused.JsonBody()["mensagem"], "Usuário ou senha não conferem.");
  // An empty user forgets the server's login.
  const auto calls = smb_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "savecredential nas ana CASA"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "savecredential nas  "), calls.end());

  HttpReply bad = Send("POST", "/api/smb/login", {{"url", "http://nas/"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JsonBody()["error"], "endereço SMB inválido. Exemplo: smb://192.168.0.10/Jogos");
  auto garbled = h_->Fetch({.method = "POST", .target = "/api/smb/login", .body = "{"});
  ASSERT_TRUE(garbled.has_value());
  EXPECT_EQ(garbled->status, 400);
  EXPECT_EQ(garbled->JsonBody()["error"], "corpo inválido");
  smb_->SetSaveCredentialError(Error("credenciais: disco cheio"));
  HttpReply unsaved = Send("POST", "/api/smb/login", {{"url", "smb://nas/"}, {"user", "ana"}});
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.JsonBody()["error"], "credenciais: disco cheio");
  EXPECT_EQ(replies_.find("segredo"), std::string::npos);
}

TEST_F(SmbApiTest, DestinationIsSetOnlyAfterAWriteTest) {
  HttpReply fresh = Send("GET", "/api/smb/destino", nullptr);
  EXPECT_EQ(fresh.body,
            R"({"url":"","manter":false,"pendentes":0,"enviando":0,"erros":0,"feitos":0,"ok":true})"
            "\n");

  smb_->SetTestWrite("smb://nas/fotos", std::unexpected(FakeSmbLayer::WriteRefused()));
  HttpReply read_only =
      PutDestino({{"url", "smb://nas/fotos"}, {"manter", true}, {"user", ""}, {"pass", ""}});
  ASSERT_EQ(read_only.status, 200);
  EXPECT_EQ(read_only.JsonBody()["ok"], false);
  EXPECT_EQ(read_only.JsonBody()["mensagem"],
            "Entrei na pasta, mas ela não deixa gravar. No PC, dê permissão de alteração para "
            "esse usuário.");
  EXPECT_EQ(Stored("smb_destino_manter"), "1");
  EXPECT_EQ(Stored("smb_destino"), "<none>");

  smb_->SetTestWrite("smb://nas/privado", std::unexpected(FakeSmbLayer::AuthRequired()));
  const Json guest = PutDestino({{"url", "smb://nas/privado"}}).JsonBody();
  EXPECT_EQ(guest["precisa_login"], true);
  EXPECT_EQ(guest["mensagem"], "Essa pasta compartilhada pede usuário e senha.");
  const Json wrong =
      PutDestino({{"url", "smb://nas/privado"}, {"user", "ana"}, {"pass", "x"}}).JsonBody();
  EXPECT_EQ(wrong["mensagem"], "Usuário ou senha não conferem.");

  smb_->SetShares("smb://nas/", std::vector<std::string>{"Jogos", "fotos"});
  const Json server = PutDestino({{"url", "smb://nas"}}).JsonBody();
  EXPECT_EQ(server["ok"], false);
  EXPECT_EQ(server["mensagem"], "Achei 2 pastas compartilhadas. Escolha uma.");
  EXPECT_EQ(server["opcoes"].size(), 2u);
  EXPECT_FALSE(server.contains("precisa_login"));
  EXPECT_EQ(Stored("smb_destino"), "<none>");

  // The password inside the address never reaches the setting or a reply.
  smb_->SetTestWrite("smb://ana@nas/Jogos", {});
  const int64_t waiting = Queue("pendente");
  HttpReply set = PutDestino({{"url", "smb://ana:segredo@nas/Jogos"}, {"manter", false}});
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.JsonBody()["ok"], true);
  EXPECT_EQ(set.JsonBody()["url"], "smb://ana@nas/Jogos");
  EXPECT_EQ(set.JsonBody()["mensagem"],
            "Pasta compartilhada pronta. Cada download que terminar vai para lá.");
  EXPECT_EQ(Stored("smb_destino"), "smb://ana@nas/Jogos");
  EXPECT_EQ(Stored("smb_destino_manter"), "0");
  // Setting it resent what was waiting: the sender has been at the record.
  h_->Manager().Share().WaitIdle();
  auto envio = h_->Db().GetSMBEnvio(waiting);
  ASSERT_TRUE(envio.has_value() && envio->has_value());
  EXPECT_NE((*envio)->Status, "pendente");

  HttpReply not_smb = PutDestino({{"url", "http://nas/Jogos"}});
  EXPECT_EQ(not_smb.status, 400);
  EXPECT_EQ(not_smb.JsonBody()["error"],
            "use o endereço da pasta compartilhada. Exemplo: smb://192.168.0.10/Jogos");
  HttpReply off = PutDestino({{"url", "  "}});
  EXPECT_EQ(off.JsonBody()["ok"], true);
  EXPECT_EQ(off.JsonBody()["url"], "");
  EXPECT_EQ(Stored("smb_destino"), "");
  EXPECT_EQ(replies_.find("segredo"), std::string::npos);
}

TEST_F(SmbApiTest, CountsAndResend) {
  HttpReply none = Send("POST", "/api/smb/destino/reenviar", nullptr);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.JsonBody()["error"], "nenhuma pasta compartilhada de destino");

  ASSERT_TRUE(h_->Db().SetSetting("smb_destino", "smb://nas/Jogos"));
  EXPECT_EQ(Send("POST", "/api/smb/destino/reenviar", nullptr).JsonBody(),
            (Json{{"reenviando", 0}}));

  Queue("pendente");
  Queue("aguardando");
  const int64_t failed = Queue("erro");
  ASSERT_TRUE(h_->Db().SetSMBStatus(failed, "erro", "", "o NAS não respondeu"));
  const int64_t done = Queue("feito");
  ASSERT_TRUE(h_->Db().SetSMBStatus(done, "feito", "smb://nas/Jogos/a.sfc", ""));
  const Json status = Send("GET", "/api/smb/destino", nullptr).JsonBody();
  EXPECT_EQ(status["url"], "smb://nas/Jogos");
  EXPECT_EQ(status["pendentes"], 2);
  EXPECT_EQ(status["erros"], 1);
  EXPECT_EQ(status["feitos"], 1);
  EXPECT_EQ(status["ultimo_erro"], "o NAS não respondeu");
}

}  // namespace
}  // namespace moxel::api
