/*
 * Checks Resolver from a post link to its planned items, with fake extractors in place of a real
 * one. Each test registers its fake through ScopedRegistrar, because the registered extractor is
 * shared by the whole process and must be put back for the next test. Resolver then strips the
 * item fragment, runs the fake under a time limit and plans the JSON it returns. The later tests
 * run Resolver on other threads, using promises to fix the order of events, to show that
 * cancelling or replacing an extractor midway does no harm.
 */
#include "social/extrator.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace moxel::social {
namespace {

using namespace std::chrono_literals;

// Hands each call to a function, so a test can record the link and context it was given or block
// inside the extraction. The function runs on the thread that called Resolver.
class FakeExtrator : public Extrator {
 public:
  using Fn = std::function<Result<std::string>(const Context&, const std::string&)>;
  explicit FakeExtrator(Fn fn) : fn_(std::move(fn)) {}
  Result<std::string> Extrair(const Context& ctx, const std::string& link) override {
    return fn_(ctx, link);
  }

 private:
  Fn fn_;
};

std::shared_ptr<Extrator> Devolve(std::string documento) {
  // The lambda keeps its own copy of the document, since the extractor lives on after this
  // function returns.
  return std::make_shared<FakeExtrator>(
      [documento](const Context&, const std::string&) -> Result<std::string> { return documento; });
}

std::shared_ptr<Extrator> Falha(std::string texto) {
  return std::make_shared<FakeExtrator>(
      [texto](const Context&, const std::string&) -> Result<std::string> { return Fail(texto); });
}

// A post of `n` items whose first address names `marca`.
std::string Carrossel(int n, const std::string& marca = "m") {
  Json entradas = Json::array();
  for (int i = 0; i < n; ++i) {
    // The id and the address both carry the marker, so a test can tell from a planned item which
    // extractor produced it.
    entradas.push_back(
        {{"id", marca + std::to_string(i)},
         {"url", "https://cdn.example/" + marca + "/" + std::to_string(i) + ".mp4"}});
  }
  return DumpJson({{"title", "Post"}, {"entries", entradas}});
}

constexpr std::string_view kPost = "https://www.instagram.com/p/ABC/";

TEST(ResolverTest, ChoosesTheItemOfTheFragment) {
  // Declared before the registration because the fake refers to it: objects are destroyed in
  // reverse order, so the fake is unregistered first.
  std::vector<std::string> vistos;
  ScopedRegistrar registro(std::make_shared<FakeExtrator>(
      [&](const Context&, const std::string& link) -> Result<std::string> {
        vistos.push_back(link);
        return Carrossel(3);
      }));
  struct Case {
    std::string link;
    int want_indice;  // -1: the item does not exist
  } const cases[] = {
      {std::string(kPost), 0},
      {std::string(kPost) + "#moxel-item=0", 0},
      {std::string(kPost) + "#moxel-item=2", 2},
      {std::string(kPost) + "#moxel-item=3", -1},
      {std::string(kPost) + "#moxel-item=1001", 0},  // out of range: the fragment is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    vistos.clear();
    auto got = Resolver(Context::Background(), c.link);
    // The extractor never sees the item fragment.
    EXPECT_EQ(vistos, std::vector<std::string>{std::string(kPost)});
    if (c.want_indice < 0) {
      // Three items have the indexes 0 to 2, so item 3 passes the fragment parsing and is refused
      // after planning.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "o item do carrossel não existe mais");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->indice, c.want_indice);
    ASSERT_EQ(got->arquivos.size(), 3u);
    // The name is made of the post's title, the item's id and the extension, so it also shows that
    // the items kept their order.
    EXPECT_EQ(got->arquivos[2].Nome, "Post [m2].mp4");
  }
}

TEST(ResolverTest, FailsWithNothingRegistered) {
  // Registering nullptr gives an empty registry whatever was there before, and the destructor
  // restores it.
  ScopedRegistrar nenhum(nullptr);
  auto got = Resolver(Context::Background(), std::string(kPost));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "esta versão do app não baixa de redes sociais");
}

TEST(ResolverTest, ExtractorErrorsPassThroughAmigavelButPlanningErrorsDoNot) {
  struct Case {
    std::string name;
    std::shared_ptr<Extrator> extrator;
    std::string want;
  } const cases[] = {
      {"robot check", Falha("ERROR: [youtube] x: Sign in to confirm you're not a bot"),
       "o YouTube pediu para confirmar que não é robô. Espere uns minutos e tente de novo"},
      {"unknown text", Falha("yt-dlp: exit status 2"), "yt-dlp: exit status 2"},
      {"unreadable document", Devolve("not json"),
       "resposta do yt-dlp ilegível: json: invalid document"},
      // "drm" would be turned into the DRM message if planning errors went through Amigavel.
      {"planning error", Devolve(R"({"url": "https://cdn.example/v", "protocol": "drm_dash"})"),
       "esse vídeo só existe em transmissão (drm_dash), que o app ainda não baixa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so each case starts from the registry as it was before the
    // test.
    ScopedRegistrar registro(c.extrator);
    auto got = Resolver(Context::Background(), std::string(kPost));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ResolverTest, ExtractionGetsItsOwnTimeLimit) {
  std::optional<Context::Clock::time_point> prazo;
  ScopedRegistrar registro(std::make_shared<FakeExtrator>(
      [&](const Context& ctx, const std::string&) -> Result<std::string> {
        prazo = ctx.Deadline();
        return Carrossel(1);
      }));

  // Resolver sets the deadline somewhere between these two clock readings, so it must lie between
  // each of them plus 120 seconds. Comparing with a single reading would make the test depend on
  // timing.
  const auto antes = Context::Clock::now();
  ASSERT_TRUE(Resolver(Context::Background(), std::string(kPost)));
  const auto depois = Context::Clock::now();
  ASSERT_TRUE(prazo.has_value());
  EXPECT_GE(*prazo, antes + kTempoExtracao);
  EXPECT_LE(*prazo, depois + kTempoExtracao);

  // A caller's sooner limit stays in force.
  const Context curto = Context::WithTimeout(Context::Background(), 10s);
  ASSERT_TRUE(Resolver(curto, std::string(kPost)));
  // Ten seconds end sooner than the extraction's own 120, so the extractor must see exactly the
  // caller's deadline.
  EXPECT_EQ(prazo, curto.Deadline());
}

TEST(ResolverTest, DeadlineGivesTheTimeoutMessage) {
  // Extractors that stop at the deadline: one reports the context's error, the other only how
  // its child died.
  struct Case {
    std::string name;
    bool devolve_erro_do_contexto;
  } const cases[] = {{"context error", true}, {"own text", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRegistrar registro(std::make_shared<FakeExtrator>(
        [&](const Context& ctx, const std::string&) -> Result<std::string> {
          // Returns true when the full wait passes without the context ending. The 60 seconds are
          // a way out if the deadline fails to arrive; normally the wait is over after about 50
          // ms.
          if (ctx.WaitFor(60s)) return Fail("the deadline never came");
          if (c.devolve_erro_do_contexto) return std::unexpected(ctx.Err().error());
          // This error has no deadline kind. Resolver has to ask the context itself, find it
          // expired and wrap that error, or the user would read how the child process died.
          return Fail("yt-dlp: signal: killed");
        }));
    const Context ctx = Context::WithTimeout(Context::Background(), 50ms);
    auto got = Resolver(ctx, std::string(kPost));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "o site demorou demais para responder. Tente de novo");
    EXPECT_TRUE(IsKind(got.error(), kDeadlineExceeded));
  }
}

TEST(ResolverTest, CancelEndsTheExtraction) {
  std::promise<void> comecou;
  ScopedRegistrar registro(std::make_shared<FakeExtrator>(
      [&](const Context& ctx, const std::string&) -> Result<std::string> {
        // A promise can be set once and a second call would throw, so this fake serves a single
        // extraction.
        comecou.set_value();
        if (ctx.WaitFor(60s)) return Fail("never cancelled");
        return std::unexpected(ctx.Err().error());
      }));
  const Context ctx = Context::WithCancel(Context::Background());
  auto resultado =
      std::async(std::launch::async, [&] { return Resolver(ctx, std::string(kPost)); });
  // Cancelling before this point could end the context before the extractor is called, and the
  // test would no longer cover a running extraction.
  comecou.get_future().wait();
  ctx.Cancel();
  auto got = resultado.get();
  ASSERT_FALSE(got);
  // A cancel matches no phrase and is not a deadline, so Amigavel leaves its text alone.
  EXPECT_EQ(got.error().Text(), "context canceled");
  EXPECT_TRUE(IsKind(got.error(), kCancelled));
}

TEST(ResolverTest, RegistrarDuringAnExtractionIsSafe) {
  std::promise<void> comecou;
  std::promise<void> libera;
  auto antigo = std::make_shared<FakeExtrator>(
      [&, liberado = libera.get_future().share()](const Context&,
                                                  const std::string&) -> Result<std::string> {
        comecou.set_value();
        liberado.wait();
        return Carrossel(1, "antigo");
      });
  // Watches the old extractor without keeping it alive. Once the strong pointer is moved into the
  // registration, the registry and a running resolution are its remaining owners.
  const std::weak_ptr<Extrator> antigo_fraco = antigo;
  ScopedRegistrar registro(std::move(antigo));

  auto resultado = std::async(std::launch::async,
                              [] { return Resolver(Context::Background(), std::string(kPost)); });
  comecou.get_future().wait();
  // Would block for good if the extraction held the lock.
  Registrar(Devolve(Carrossel(1, "novo")));
  // The running resolution still owns the extractor it started with.
  EXPECT_FALSE(antigo_fraco.expired());
  // Must come after the replacement: the old extractor is held inside its call until then, which
  // is what makes the overlap certain.
  libera.set_value();
  auto got = resultado.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->arquivos.front().URL, "https://cdn.example/antigo/0.mp4");
  // The registry let go of it at the replacement and Resolver dropped its copy on returning, so
  // nothing owns it now.
  EXPECT_TRUE(antigo_fraco.expired());

  got = Resolver(Context::Background(), std::string(kPost));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->arquivos.front().URL, "https://cdn.example/novo/0.mp4");
}

TEST(ResolverTest, ScopedRegistrarPutsThePreviousBack) {
  auto url = [] {
    auto got = Resolver(Context::Background(), std::string(kPost));
    // Gives the error text in place of an address, so one comparison also covers the case with no
    // extractor.
    return got ? got->arquivos.front().URL : got.error().Text();
  };
  ScopedRegistrar externo(Devolve(Carrossel(1, "a")));
  {
    ScopedRegistrar interno(Devolve(Carrossel(1, "b")));
    EXPECT_EQ(url(), "https://cdn.example/b/0.mp4");
    {
      // An empty registration nests like the others: leaving its scope brings back "b", and
      // leaving the next one brings back "a".
      ScopedRegistrar nenhum(nullptr);
      EXPECT_EQ(url(), "esta versão do app não baixa de redes sociais");
    }
    EXPECT_EQ(url(), "https://cdn.example/b/0.mp4");
  }
  EXPECT_EQ(url(), "https://cdn.example/a/0.mp4");
}

TEST(ResolverTest, ResolutionsRunWhileExtractorsChange) {
  ScopedRegistrar registro(Devolve(Carrossel(1, "a")));
  constexpr int kRodadas = 200;
  std::vector<std::future<int>> leitores;
  for (int t = 0; t < 4; ++t) {
    leitores.push_back(std::async(std::launch::async, [] {
      // Failures are counted in the thread and checked on the main one. Both documents are valid,
      // so a failure could only come from the replacement going on meanwhile.
      int falhas = 0;
      for (int i = 0; i < kRodadas; ++i) {
        auto got = Resolver(Context::Background(), std::string(kPost));
        if (!got) ++falhas;
      }
      return falhas;
    }));
  }
  // Runs against 4 readers of 200 resolutions each. Each call drops the previous extractor,
  // perhaps while a reader is still using it, and the reader's own shared pointer must keep it
  // alive.
  for (int i = 0; i < kRodadas; ++i) Registrar(Devolve(Carrossel(1, i % 2 ? "a" : "b")));
  // Waits for each reader to finish, so none is still resolving when the registration is undone at
  // the end of the test.
  for (auto& leitor : leitores) EXPECT_EQ(leitor.get(), 0);
}

}  // namespace
}  // namespace moxel::social
