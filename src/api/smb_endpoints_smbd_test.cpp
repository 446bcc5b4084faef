// Share login and destination against a real smbd on loopback. Needs root; skips without it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/smb_endpoints.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::HttpReply;
using testing::SmbdServer;

constexpr const char* kPassword = "SEGREDO";

class SmbdApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SmbdServer::ForProcess();
    MOXEL_SKIP_IF_UNAVAILABLE(started);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = *started;
    credentials_.SetCredentialsFile(creds_.path() / "smb.json");
    client_ = std::make_shared<smbfs::Client>(
        smbfs::ClientOptions{.guard = testing::LoopbackGuard(), .credentials = credentials_});
    testing::ApiHarnessOptions options;
    options.smb = client_;
    options.manager.smb = client_;
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply Send(const std::string& method, const std::string& target, const Json& body) {
    HttpReply reply =
        testing::ReplyOf(h_->Fetch({.method = method, .target = target, .body = body.dump()}));
    // No reply ever carries the password.
    EXPECT_EQ(reply.body.find(kPassword), std::string::npos) << reply.body;
    return reply;
  }
  std::string ServerUrl() const {
    return fmt::format("smb://{}:{}/", server_->Ip(), server_->Port());
  }
  std::string Stored(const std::string& key) {
    auto got = h_->Db().GetSetting(key);
    return got && got->found ? got->value : "<none>";
  }

  SmbdServer* server_ = nullptr;
  testing::TempDir creds_;
  testing::MemorySecretStore secrets_;
  smbfs::Credentials credentials_{secrets_};
  std::shared_ptr<smbfs::Client> client_;
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(SmbdApiTest, LoginListsSharesAndChecksTheCredential) {
  const Json shares = Send("POST", "/api/smb/login", {{"url", ServerUrl()}}).JsonBody();
  EXPECT_EQ(shares["tipo"], "compartilhamentos");
  EXPECT_EQ(shares["mensagem"], "Achei 3 pastas compartilhadas. Escolha uma.");
  ASSERT_EQ(shares["opcoes"].size(), 3u);

  const Json no_user =
      Send("POST", "/api/smb/login", {{"url", server_->Url("privado")}, {"user", ""}}).JsonBody();
  EXPECT_EQ(no_user["tipo"], "precisa_login");
  EXPECT_EQ(no_user["mensagem"], "Usuário ou senha não conferem.");
  auto none = credentials_.Lookup(server_->Ip());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::filesystem::create_directories(server_->ShareDir("privado") / "SNES");
  testing::WriteBytes(server_->ShareDir("privado") / "SNES" / "jogo.sfc", "rom");
  const Json in =
      Send("POST", "/api/smb/login",
           {{"url", server_->Url("privado")}, {"user", SmbdServer::kUser}, {"pass", kPassword}})
          .JsonBody();
  EXPECT_EQ(in["tipo"], "pasta_rede") << in.dump();
  EXPECT_GE(in.value("total", 0), 1);
  auto saved = credentials_.Lookup(server_->Ip());
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->user, SmbdServer::kUser);
}

TEST_F(SmbdApiTest, DestinationNeedsAShareThatCanBeWritten) {
  const Json read_only =
      Send("PUT", "/api/smb/destino", {{"url", server_->Url("fotos")}, {"manter", true}})
          .JsonBody();
  EXPECT_EQ(read_only["ok"], false);
  EXPECT_EQ(read_only["mensagem"],
            "Entrei na pasta, mas ela não deixa gravar. No PC, dê permissão de alteração para "
            "esse usuário.");
  EXPECT_EQ(Stored("smb_destino_manter"), "1");
  EXPECT_EQ(Stored("smb_destino"), "<none>");

  const Json writable =
      Send("PUT", "/api/smb/destino", {{"url", server_->Url("Jogos", "entregas")}}).JsonBody();
  EXPECT_EQ(writable["ok"], true) << writable.dump();
  EXPECT_EQ(Stored("smb_destino"), server_->Url("Jogos", "entregas"));
  EXPECT_TRUE(std::filesystem::is_directory(server_->ShareDir("Jogos") / "entregas"));
}

}  // namespace
}  // namespace moxel::api
