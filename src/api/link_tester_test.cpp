// The link tester over the real server: links that need no network, web probes of loopback
// fakes through a loopback-allowing guard, and share addresses over a scripted SMB layer.
#include "api/link_tester.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "resolver/filehosts.h"
#include "resolver/folder_source.h"
#include "resolver/link_resolver.h"
#include "smbfs/smbfs.h"
#include "testing/api_harness.h"
#include "testing/fake_http_server.h"
#include "testing/fake_smb.h"
#include "testing/index_tree_server.h"
#include "testing/loopback_guard.h"
#include "testing/no_proxy_env.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::FakeHttpServer;
using testing::HttpReply;
using namespace std::chrono_literals;

constexpr std::string_view kPointsHere =
    "Esse endereço aponta para o próprio aparelho. Use o endereço do PC ou do HD na rede, por "
    "exemplo http://192.168.0.10/jogos/";

class LinkTesterTest : public ::testing::Test {
 protected:
  // `loopback`: the guard lets 127.0.0.0/8 through, so the fakes can be probed.
  void Start(bool loopback) {
    testing::ApiHarnessOptions options;
    options.smb = smb_;
    if (loopback) {
      resolver::FileHostOptions hosts;
      hosts.guard = testing::LoopbackGuard();
      options.folders = resolver::NewFolderSource(
          {.hosts = std::make_shared<resolver::FileHosts>(std::move(hosts)), .gdrive = nullptr});
      options.handlers = [](Handlers& h) {
        resolver::LinkResolverOptions resolver_options;
        resolver_options.guard = testing::LoopbackGuard();
        h.resolver = std::make_shared<const resolver::LinkResolver>(std::move(resolver_options));
      };
    }
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  Json Test(const std::string& url) {
    auto reply = h_->Fetch(
        {.method = "POST", .target = "/api/fontes/testar", .body = Json{{"url", url}}.dump()});
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return reply->JsonBody();
  }

  testing::NoProxyEnv no_proxy_;
  std::shared_ptr<testing::FakeSmbLayer> smb_ = std::make_shared<testing::FakeSmbLayer>();
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(LinkTesterTest, LinksThatNeedNoNetworkWithTheShippedGuard) {
  Start(false);
  struct Case {
    std::string url, tipo, mensagem;
  };
  const Case cases[] = {
      {"   ", "erro", "Cole um link."},
      {"MAGNET:?xt=urn:btih:abc", "torrent",
       "Link de torrent. Os arquivos aparecem quando o download começar."},
      {"ftp://x", "erro", "Isso não parece um link. Ele precisa começar com http:// ou https://."},
      {"nada de link", "erro",
       "Isso não parece um link. Ele precisa começar com http:// ou https://."},
      {"http://127.0.0.1/jogos/", "erro", std::string(kPointsHere)},
      {"http://localhost:8080/", "erro", std::string(kPointsHere)},
      {"https://drive.google.com/file/d/1AbCdEfGhIjKlMnOpQrStUvWxYz0123/view", "drive_arquivo",
       "Arquivo do Google Drive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Json got = Test(c.url);
    EXPECT_EQ(got["tipo"], c.tipo);
    EXPECT_EQ(got["mensagem"], c.mensagem);
    EXPECT_EQ(got["ok"], c.tipo != "erro");
  }
  // The torrent reply in full, keys in their declared order.
  auto reply = h_->Fetch({.method = "POST",
                          .target = "/api/fontes/testar",
                          .body = R"({"url":"magnet:?xt=urn:btih:abc"})"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            R"({"ok":true,"tipo":"torrent","nome":"Torrent","baixavel":true,"mensagem":)"
            R"("Link de torrent. Os arquivos aparecem quando o download começar."})"
            "\n");

  // The body cap: 64 KiB passes, one byte more does not.
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string body = R"({"url":"magnet:?x"})";
    body.insert(1, std::string(size - body.size(), ' '));
    ASSERT_EQ(body.size(), size);
    auto sized = h_->Fetch({.method = "POST", .target = "/api/fontes/testar", .body = body});
    ASSERT_TRUE(sized.has_value());
    if (size == 65536) {
      EXPECT_EQ(sized->status, 200);
    } else {
      EXPECT_EQ(sized->status, 400);
      EXPECT_EQ(sized->JsonBody(), (Json{{"error", "corpo inválido"}}));
    }
  }
  auto broken = h_->Fetch({.method = "POST", .target = "/api/fontes/testar", .body = "{"});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 400);
}

TEST_F(LinkTesterTest, WebProbesOfLoopbackServers) {
  Start(true);
  FakeHttpServer web;
  web.ServeText("/private", "no", 401);
  web.ServeText("/broken", "oops", 500);
  web.ServeText("/gone", "x", 404);
  web.Handle("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\n  <HTML><body>oi</body></html>", "text/plain");
  });
  web.Handle("/notes.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("apenas texto", "text/plain");
  });
  web.ServeFile("/files/Jogo X.bin", {.content = std::string(1000, 'b')});
  web.ServeRedirect("/go", 302, "/files/Jogo%20X.bin");
  web.Handle("/dl", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"de verdade.iso\"");
    res.set_content(std::string(10, 'x'), "application/octet-stream");
  });

  struct Case {
    std::string path, tipo, nome, mensagem;
    int64_t tamanho = 0;
  };
  const Case cases[] = {
      {"/private", "erro", "", "O site recusou o acesso. O link pode ser privado ou pedir login."},
      {"/broken", "erro", "", "O site respondeu com erro 500."},
      {"/gone", "erro", "", "Esse link não existe mais (erro 404)."},
      {"/text", "pagina", "127.0.0.1",
       "Esse link abre uma página, não um arquivo. Use o link direto do arquivo ou de uma "
       "pasta."},
      // Sent compressed: the length declared is not the file's, so none is given.
      {"/notes.txt", "arquivo", "notes.txt", "Arquivo pronto para baixar.", -1},
      {"/go", "arquivo", "Jogo X.bin", "Arquivo pronto para baixar.", 1000},
      {"/dl", "arquivo", "de verdade.iso", "Arquivo pronto para baixar.", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json got = Test(web.Url(c.path));
    EXPECT_EQ(got["tipo"], c.tipo);
    EXPECT_EQ(got.value("nome", ""), c.nome);
    EXPECT_EQ(got["mensagem"], c.mensagem);
    EXPECT_EQ(got.value("tamanho", int64_t{0}), c.tamanho);
  }
  // Every probe named the program.
  EXPECT_EQ(web.RequestsFor("/text")[0].headers.find("User-Agent")->second,
            "Mozilla/5.0 MoxelDownloader");
}

// A file's answer is known by its headers: the probe leaves the body unread.
TEST_F(LinkTesterTest, AFileWithoutLengthIsNotDownloaded) {
  Start(true);
  constexpr int64_t kTotal = int64_t{64} << 20;
  constexpr size_t kChunk = 64 << 10;
  FakeHttpServer web;
  auto sent = std::make_shared<std::atomic<int64_t>>(0);
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_once = std::make_shared<std::once_flag>();
  web.Handle("/big.zip", [sent, ended, ended_once](const httplib::Request&,
                                                   httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/zip",
        [sent](size_t, httplib::DataSink& sink) {
          static const std::string chunk(kChunk, 'z');
          if (*sent >= kTotal) {
            sink.done();
            return true;
          }
          if (!sink.write(chunk.data(), chunk.size())) return false;
          *sent += static_cast<int64_t>(chunk.size());
          return true;
        },
        [ended, ended_once](bool) { std::call_once(*ended_once, [&] { ended->set_value(); }); });
  });
  const Json got = Test(web.Url("/big.zip"));
  EXPECT_EQ(got["tipo"], "arquivo");
  EXPECT_EQ(got["nome"], "big.zip");
  EXPECT_EQ(got["tamanho"], -1);
  ASSERT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LT(sent->load(), int64_t{16} << 20);
}

TEST_F(LinkTesterTest, FoldersAndListsOfSources) {
  Start(true);
  testing::IndexTreeServer tree(
      {.files = {{"SNES/a.sfc", "a"}, {"SNES/b.sfc", "b"}, {"c.iso", "c"}}, .nginx_style = true});
  const Json folder = Test(tree.Url("/"));
  EXPECT_EQ(folder["tipo"], "pasta_web");
  EXPECT_EQ(folder["total"], 3);
  EXPECT_EQ(folder["mensagem"], "Pasta com 3 arquivos.");
  ASSERT_TRUE(folder["grupos"].is_array());

  FakeHttpServer web;
  web.Handle("/lista.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"fontes":[{"nome":"","url":"http://nas:8080/roms/"},)"
                    R"({"nome":"Casa","url":"smb://u:segredo@10.0.0.5/Jogos"},)"
                    R"({"nome":"x","url":""}]})",
                    "application/json");
  });
  web.Handle("/ruim.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"fontes":[{"url":"http://ok.test/"},{"url":"ftp://x"}]})",
                    "application/json");
  });
  const Json lista = Test(web.Url("/lista.json"));
  EXPECT_EQ(lista["tipo"], "lista");
  EXPECT_EQ(lista["ok"], true);
  EXPECT_EQ(lista["baixavel"], false);
  EXPECT_EQ(lista["nome"], fmt::format("127.0.0.1:{}", web.port()));
  EXPECT_EQ(lista["total"], 2);
  EXPECT_EQ(lista["mensagem"], "Lista com 2 fontes. Dá para adicionar todas de uma vez.");
  EXPECT_EQ(lista["fontes"],
            (Json::array({{{"nome", "nas:8080"}, {"url", "http://nas:8080/roms/"}},
                          {{"nome", "Casa"}, {"url", "smb://u@10.0.0.5/Jogos"}}})));
  // A fetched document saves no login: the SMB layer was never asked.
  EXPECT_TRUE(smb_->Calls().empty());
  EXPECT_EQ(Test(web.Url("/ruim.json"))["mensagem"], "A lista de fontes tem links inválidos.");
}

smbfs::Item Item(std::string name, std::vector<std::string> path, int64_t size) {
  smbfs::Item item;
  item.URL = "smb://nas/" + name;
  item.Name = std::move(name);
  item.Path = std::move(path);
  item.Size = size;
  return item;
}

TEST_F(LinkTesterTest, ShareAddressesOverTheSmbLayer) {
  Start(false);
  smb_->SetShares("smb://nas/", std::vector<std::string>{"Jogos", "fotos"});
  smb_->SetShares("smb://um/", std::vector<std::string>{"Jogos"});
  smb_->SetShares("smb://vazio/", std::vector<std::string>{});
  smb_->SetError("smb://nas/privado", testing::FakeSmbLayer::AuthRequired());
  smb_->SetError("smb://nas/sumiu", testing::FakeSmbLayer::NotFound());
  smbfs::Dir nada;
  nada.Name = "nada";
  smb_->SetDir("smb://nas/nada", nada);
  smbfs::Dir jogos;
  jogos.Name = "Jogos";
  jogos.Items = {Item("a.sfc", {"Jogos", "SNES"}, 10), Item("b.iso", {"Jogos"}, 5)};
  smb_->SetDir("smb://nas/Jogos", jogos);
  smbfs::Dir one;
  one.Name = "c.iso";
  one.File = Item("c.iso", {}, 77);
  smb_->SetDir("smb://nas/Jogos/c.iso", one);

  const Json servidor = Test("smb://nas/");
  EXPECT_EQ(servidor["tipo"], "compartilhamentos");
  EXPECT_EQ(servidor["nome"], "nas");
  EXPECT_EQ(servidor["opcoes"], (Json::array({{{"nome", "Jogos"}, {"path", "smb://nas/Jogos"}},
                                              {{"nome", "fotos"}, {"path", "smb://nas/fotos"}}})));
  EXPECT_EQ(servidor["mensagem"], "Achei 2 pastas compartilhadas. Escolha uma.");
  EXPECT_EQ(Test("\\\\um")["mensagem"], "Achei 1 pasta compartilhada. Toque nela para usar.");
  EXPECT_EQ(Test("smb://vazio")["mensagem"],
            "O PC ou NAS respondeu, mas não tem nenhuma pasta compartilhada.");

  const Json login = Test("smb://nas/privado");
  EXPECT_EQ(login["tipo"], "precisa_login");
  EXPECT_EQ(login["nome"], "nas");
  EXPECT_EQ(login["mensagem"], "Essa pasta compartilhada pede usuário e senha.");
  EXPECT_EQ(Test("smb://nas/sumiu")["mensagem"],
            "Não achei essa pasta. Confira o nome do compartilhamento.");
  EXPECT_EQ(Test("smb://nas/nada")["mensagem"],
            "A pasta compartilhada abriu, mas não tem arquivos.");

  const Json pasta = Test("smb://nas/Jogos");
  EXPECT_EQ(pasta["tipo"], "pasta_rede");
  EXPECT_EQ(pasta["total"], 2);
  EXPECT_EQ(pasta["tamanho"], 15);
  EXPECT_EQ(pasta["mensagem"], "Pasta compartilhada com 2 arquivos.");
  const Json arquivo = Test("smb://nas/Jogos/c.iso");
  EXPECT_EQ(arquivo["tipo"], "arquivo");
  EXPECT_EQ(arquivo["nome"], "c.iso");
  EXPECT_EQ(arquivo["tamanho"], 77);
  EXPECT_EQ(Test("smb://")["tipo"], "erro");
}

TEST(HostMensagemTest, ShortPrefixDroppedFirstLetterUpperCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"mega: arquivo removido", "Arquivo removido."},
      {"gofile: é privado", "É privado."},
      {"a: b", "B."},
      {"prefixo-longo-demais: texto", "Prefixo-longo-demais: texto."},
      {": sem prefixo", ": sem prefixo."},
      {"mega: ", "Não deu para abrir o link."},
      {"", "Não deu para abrir o link."},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HostMensagem(Error(text)), want);
  }
}

}  // namespace
}  // namespace moxel::api
