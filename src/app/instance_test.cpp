/*
 * Exercises how Start assembles an instance from a configuration and its options, and how Shutdown
 * takes it apart again. The usual path is to build folders with MakeConfig, seed the database
 * through OpenDb where needed, call Start with the doubles from Options, and then check the
 * instance, the configuration Start has written to, and the log. OpenDb and Options share one
 * secret store, and a seeding handle is released before Start opens the same database. The log
 * grows through a whole test, so table-driven tests that read it note its size before Start and
 * look at the part after that. Service keys, environment variables and the registered social
 * extractor outlive an instance, so they are reset or held in scoped objects.
 */
#include "app/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/fetcher.h"
#include "base/log.h"
#include "config/service_keys.h"
#include "social/extrator.h"
#include "testing/app_process.h"
#include "testing/fake_engine.h"
#include "testing/fake_release_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/memory_secret_store.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;
using ::moxel::testing::FakeEngine;
using ::moxel::testing::MemorySecretStore;
using ::moxel::testing::ReadBytes;
using ::moxel::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The pairing token handed to the API, fixed so that tests can look for it in the window address
// and make sure it is absent from the log.
const std::string kToken(64, 'a');

// Tries a real TCP connection to the loopback address. A listening socket is enough for true,
// since the kernel completes the connection before the program accepts it; a failure to create the
// socket counts as false, like a refusal.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The text of the setting, or nullopt when absent.
std::optional<std::string> Setting(db::DB& db, std::string_view key) {
  // A failed read and a missing key both give nullopt, while a key saved with empty text gives an
  // empty string.
  auto got = db.GetSetting(key);
  if (!got || !got->found) return std::nullopt;
  return got->value;
}

// Fixture for tests that start an instance in a temporary folder. The service keys are reset on
// both sides of a test, so that keys one Start took from its database do not reach the next test.
class InstanceTest : public ::moxel::testing::TempDirTest {
 protected:
  void SetUp() override {
    config::detail::ResetServiceKeysForTest();
    ASSERT_TRUE(log::Init(tmp_ / "log"));
  }
  void TearDown() override {
    log::Reset();
    config::detail::ResetServiceKeysForTest();
  }

  // Reads the whole file again at each call, so the text covers all the instances started so far
  // in the current test.
  std::string Log() const { return ReadBytes(tmp_ / "log" / "logs" / "moxel-downloader.log"); }

  // A configuration with every folder under `base` (made, except the library root).
  config::Config MakeConfig(const fs::path& base) const {
    config::Config cfg;
    cfg.DataDir = (base / "data").string();
    cfg.ConfigDir = (base / "config").string();
    cfg.CacheDir = (base / "cache").string();
    cfg.TempDir = (base / "tmp").string();
    for (const std::string& dir : {cfg.DataDir, cfg.ConfigDir, cfg.CacheDir, cfg.TempDir}) {
      fs::create_directories(dir);
    }
    cfg.VevedEruvuRoot = (base / "library").string();
    cfg.BindAddr = "127.0.0.1";
    cfg.Port = 43219;  // never bound unless a test listens
    cfg.MaxConcurrent = 3;
    cfg.Engine = "native";
    return cfg;
  }

  // Test doubles throughout: the keyring, the engine, the pairing token and yt-dlp.
  StartOptions Options() {
    StartOptions options;
    options.secrets = secrets_;
    // Copies the options Start passes to the engine, so that a test can check them afterwards. The
    // lambda captures the fixture, and the close step has nothing to do because the fake engine is
    // simply destroyed by its owner.
    options.engine_factory = [this](nativedl::Options engine_options) -> Result<BuiltEngine> {
      engine_options_ = engine_options;
      return BuiltEngine{.engine = std::make_unique<FakeEngine>(),
                         .close = [] { return Status{}; }};
    };
    options.api.pairing = api::Pairing::ForTest(kToken);
    options.ytdlp_version = [] { return Result<std::string>("2099.01.02"); };
    return options;
  }

  // Opens the database of `cfg` before Start, to seed it.
  std::unique_ptr<db::DB> OpenDb(const config::Config& cfg) {
    // Uses the same secret store as Options, so the later Start works with the secrets this handle
    // used.
    auto db = db::DB::Open(fs::path(cfg.DataDir) / kDatabaseFile, *secrets_);
    // EXPECT records the failure but does not leave the function; callers get a null pointer and
    // must assert on it before using it.
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  // The yt-dlp manager's own copy under the data folder MakeConfig(tmp_) sets.
  fs::path OwnYtDlp() const { return tmp_ / "data" / "bin" / "yt-dlp"; }

  // Shared by OpenDb and all the Starts of one test, as a restarted program would find its keyring
  // again.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  // What the latest Start handed to the engine factory of Options; empty until that factory has
  // run.
  std::optional<nativedl::Options> engine_options_;
};

// A fresh database is marked with pastas_novas and gets no pastas_idioma. An old installation gets
// no mark, and its language becomes "pt" unless one was saved. For the root, a writable chosen
// folder wins over the legacy one, which wins over the configured library.
TEST_F(InstanceTest, CarriesOverOlderInstallationsAndAppliesTheChosenRoot) {
  struct Case {
    std::string label;
    bool old_install;
    bool legacy_root;
    std::vector<std::pair<std::string, std::string>>
        settings;  // every "@" stands for the case folder
    // For this field and the next, nullopt means that the setting must be absent after Start, not
    // that it goes unchecked.
    std::optional<std::string> want_novas;
    std::optional<std::string> want_idioma;
    std::string want_root;  // "library", "legacy" or "chosen", under the case folder
    std::vector<std::string> want_lines;
    std::vector<std::string> unwanted_lines;
  };
  // The last case picks a folder below "a-file", which the loop writes as a regular file. No
  // folder can be made there, so the choice is refused whatever permissions the test runs with.
  const std::vector<Case> cases = {
      {"fresh database",
       false,
       false,
       {},
       "1.0.5",
       std::nullopt,
       "library",
       {},
       {"instalação de antes", "cloud root (escolhida)"}},
      {"old install without a folder language",
       true,
       true,
       {},
       std::nullopt,
       "pt",
       "legacy",
       {"instalação de antes da 1.0.5: pasta @/legacy"},
       {}},
      {"old install keeps its folder language",
       true,
       false,
       {{"pastas_idioma", "en"}},
       std::nullopt,
       "en",
       "library",
       {},
       {"instalação de antes"}},
      {"writable chosen root overrides the legacy one",
       true,
       true,
       {{"cloud_drive_root", "@/chosen"}},
       std::nullopt,
       "pt",
       "chosen",
       {"instalação de antes da 1.0.5: pasta @/legacy", "cloud root (escolhida): @/chosen"},
       {}},
      {"blank chosen root is ignored",
       false,
       false,
       {{"cloud_drive_root", "  \t "}},
       "1.0.5",
       std::nullopt,
       "library",
       {},
       {"cloud root (escolhida)", "não aceita gravação"}},
      {"unwritable chosen root is refused",
       false,
       false,
       {{"cloud_drive_root", "@/a-file/sub"}},
       "1.0.5",
       std::nullopt,
       "library",
       {"pasta escolhida @/a-file/sub não aceita gravação; usando @/library"},
       {"cloud root (escolhida)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // A folder per case also means a database per case, so settings saved by one do not reach the
    // next.
    const fs::path base = tmp_ / ("case" + std::to_string(i));
    auto at = [&](std::string text) {
      // Puts the case folder in place of the mark: "@/legacy" becomes the path of "legacy" under
      // base. The search then goes on from the next position, so later marks are replaced too.
      for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + 1)) {
        text.replace(p, 1, base.string());
      }
      return text;
    };
    config::Config cfg = MakeConfig(base);
    ::moxel::testing::WriteBytes(base / "a-file", "x");
    cfg.InstalacaoAntiga = c.old_install;
    if (c.legacy_root) cfg.RaizAntiga = (base / "legacy").string();
    // The handle lives only in this block and is closed before Start opens the same file.
    if (!c.settings.empty()) {
      auto db = OpenDb(cfg);
      ASSERT_TRUE(db);
      for (const auto& [key, value] : c.settings) ASSERT_TRUE(db->SetSetting(key, at(value)));
    }
    // All cases write to one log file. Without this offset, a line logged by an earlier case could
    // satisfy or break the checks of this one.
    const size_t log_from = Log().size();

    auto inst = Start(cfg, LogWriter{}, Options());
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    EXPECT_EQ(Setting((*inst)->Db(), "pastas_novas"), c.want_novas);
    EXPECT_EQ(Setting((*inst)->Db(), "pastas_idioma"), c.want_idioma);
    // Start writes the root it settled on back into the caller's configuration, which is why cfg
    // is read here and not the instance.
    EXPECT_EQ(cfg.Root(), (base / c.want_root).string());
    // The cases that expect the mark also end up with the library as root. MakeConfig leaves that
    // folder out, so its presence shows that Start created it.
    if (c.want_novas) {
      EXPECT_TRUE(fs::is_directory(base / "library"));
    }
    (*inst)->Shutdown();

    std::string log = Log().substr(log_from);
    for (const std::string& line : c.want_lines) EXPECT_THAT(log, HasSubstr(at(line)));
    for (const std::string& line : c.unwanted_lines) EXPECT_THAT(log, Not(HasSubstr(line)));
  }
}

// What the settings screen saved replaces what the environment said, unless it is a value the
// screen could not have saved.
TEST_F(InstanceTest, SavedBoxArtAndConcurrencyWinOverTheEnvironment) {
  // Each case gives the settings saved beforehand and the values that must hold after Start. With
  // nothing usable saved, these are the true and 3 that the configuration begins with.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> settings;
    bool want_fetch;
    int64_t want_max;
    std::vector<std::string> want_lines;
  };
  // Saved "0" and "7" turn covers off and raise the limit from 3 to 7. Empty text counts as
  // nothing saved, while "yes" and "21" are refused with a log line and leave true and 3 in place.
  const std::vector<Case> cases = {
      {"nothing saved", {}, true, 3, {}},
      {"both saved", {{"fetch_boxart", "0"}, {"max_concurrent_downloads", "7"}}, false, 7, {}},
      {"saved empty", {{"fetch_boxart", ""}, {"max_concurrent_downloads", ""}}, true, 3, {}},
      {"outside the policy",
       {{"fetch_boxart", "yes"}, {"max_concurrent_downloads", "21"}},
       true,
       3,
       {"setting fetch_boxart: saved value \"yes\" is outside the allowed values; ignored",
        "setting max_concurrent_downloads: saved value \"21\" is outside the allowed values; "
        "ignored"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path base = tmp_ / ("saved" + std::to_string(i));
    config::Config cfg = MakeConfig(base);
    cfg.FetchBoxart = true;  // as the environment's default gives
    if (!c.settings.empty()) {
      auto db = OpenDb(cfg);
      ASSERT_TRUE(db);
      for (const auto& [key, value] : c.settings) ASSERT_TRUE(db->SetSetting(key, value));
    }
    const size_t log_from = Log().size();
    // Clears what the previous case recorded, so the later assertion proves that this Start called
    // the factory.
    engine_options_.reset();
    auto inst = Start(cfg, LogWriter{}, Options());
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    EXPECT_EQ(cfg.FetchBoxartOn(), c.want_fetch);
    EXPECT_EQ(cfg.MaxConcurrent, c.want_max);
    ASSERT_TRUE(engine_options_.has_value());
    // The engine must receive the saved limit as well, which requires the settings to be applied
    // before the engine is built.
    EXPECT_EQ(engine_options_->MaxConcurrent, c.want_max);
    (*inst)->Shutdown();
    const std::string log = Log().substr(log_from);
    for (const std::string& line : c.want_lines) EXPECT_THAT(log, HasSubstr(line));
  }
}

// The second round starts on the database that the first one left behind. It must still be treated
// as an old installation: the legacy root applies again and the pastas_novas mark stays absent.
TEST_F(InstanceTest, OldInstallationGetsItsLegacyRootAtEveryStart) {
  config::Config cfg = MakeConfig(tmp_.path());
  cfg.InstalacaoAntiga = true;
  cfg.RaizAntiga = (tmp_ / "legacy").string();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Start overwrote the root in the previous round. Setting it back shows that the second Start
    // applies the legacy root itself and does not just inherit it.
    cfg.SetRoot((tmp_ / "library").string());
    auto inst = Start(cfg, LogWriter{}, Options());
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    EXPECT_EQ(cfg.Root(), cfg.RaizAntiga);
    EXPECT_EQ(Setting((*inst)->Db(), "pastas_novas"), std::nullopt);
  }
}

TEST_F(InstanceTest, StartRunsItsStepsInOrderAndLeavesEverythingRunning) {
  config::Config cfg = MakeConfig(tmp_.path());
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();

  std::string log = Log();
  std::vector<std::string> in_order = {"data dir: " + cfg.DataDir, "config dir: " + cfg.ConfigDir,
                                       "cloud root: " + (tmp_ / "library").string(),
                                       "download engine: built-in", "yt-dlp"};
  // Each search begins where the previous line was found, so a line logged too early is reported
  // as missing. A line that is not found leaves the position alone, and the remaining ones are
  // still checked.
  size_t previous = 0;
  for (const std::string& line : in_order) {
    size_t at = log.find(line, previous);
    EXPECT_NE(at, std::string::npos) << line << " after byte " << previous << "\n" << log;
    if (at != std::string::npos) previous = at;
  }

  ASSERT_TRUE(engine_options_);
  EXPECT_EQ(engine_options_->Dir, cfg.TempDir);
  // The engine's session goes in the data folder, beside the database, while its downloads go in
  // the temporary folder.
  EXPECT_EQ(engine_options_->SessionFile, (tmp_ / "data" / "native-session.json").string());
  EXPECT_EQ(engine_options_->MaxConcurrent, 3);
  EXPECT_TRUE((*inst)->Manager().RunCtx().has_value());
  EXPECT_EQ((*inst)->Api().Address(), "127.0.0.1:43219");
  // Listen has not been called, so there is no bound address yet, and the port reported is still
  // the configured one.
  EXPECT_EQ((*inst)->ListenerAddr(), "");
  EXPECT_EQ((*inst)->ListenerPort(), 43219);
}

// A fetcher handed to the queue serves the API's browsing covers too (the web test server keeps
// both on loopback that way); without one, each builds its own.
TEST_F(InstanceTest, AGivenCoverFetcherAlsoServesTheBrowsingCovers) {
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given" : "not given");
    // Declared before the instance, so it is destroyed after it, and the folders stay in place
    // while the instance is taken down.
    const ::moxel::testing::TempDir dir;
    config::Config cfg = MakeConfig(dir.path());
    StartOptions options = Options();
    std::shared_ptr<assets::Fetcher> fetcher;
    if (given) fetcher = assets::NewFetcher(dir.path() / "covers");
    // In the second round this is a null pointer, which stands for no fetcher given.
    options.manager_deps.assets = fetcher;
    auto inst = Start(cfg, LogWriter{}, std::move(options));
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    const std::shared_ptr<assets::Fetcher>& covers = (*inst)->Api().Covers();
    ASSERT_NE(covers, nullptr);
    // The pointers themselves are compared: a given fetcher must be the very same object in the
    // API and the queue, and without one the two must hold different objects.
    if (given) {
      EXPECT_EQ(covers, fetcher);
      EXPECT_EQ((*inst)->Manager().Assets(), fetcher);
    } else {
      EXPECT_NE(covers, (*inst)->Manager().Assets());
    }
  }
}

// The choice needs no aria2c when none is wanted, or when none is found and nothing answers.
TEST_F(InstanceTest, EngineChoiceWithoutAria2cFallsBackToTheBuiltInOne) {
  // A stand-in aria2c that leaves a mark when anything runs it; "native" must not even look.
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  const fs::path empty_bin = tmp_ / "empty-bin";
  fs::create_directories(empty_bin);
  const fs::path mark = tmp_ / "aria2c-ran";
  ::moxel::testing::WriteBytes(bin / "aria2c", "#!/bin/sh\ntouch " + mark.string() + "\n", 0755);
  // A port with no listener, used as the aria2 port, so the second case finds neither a program to
  // run nor one already answering.
  auto free_port = ::moxel::testing::FreePort();
  ASSERT_TRUE(free_port);

  struct Case {
    const char* label;
    std::optional<std::string> variable;
    fs::path path;
    bool fallback_logged;
  } cases[] = {
      {"QUORLIN_ENGINE unset", std::nullopt, bin, false},
      {"QUORLIN_ENGINE=aria2 without aria2c", "aria2", empty_bin, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path base = tmp_ / ("case" + std::to_string(i));
    // The variables must stay set through both Load and Start, and go out of scope with the case.
    // A list builds its elements in place and does not move them as it grows.
    std::list<ScopedEnv> env;
    env.emplace_back("HOME", (base / "home").string());
    env.emplace_back("PATH", c.path.string());
    env.emplace_back("QUORLIN_ENGINE", c.variable);
    env.emplace_back("QUORLIN_ARIA2_PORT", std::to_string(*free_port));
    for (const auto& [name, folder] :
         {std::pair{"QUORLIN_DATA_DIR", "data"}, std::pair{"QUORLIN_CONFIG_DIR", "config"},
          std::pair{"QUORLIN_CACHE_DIR", "cache"}, std::pair{"QUORLIN_TEMP_DIR", "tmp"},
          std::pair{"QUORLIN_ROOT", "library"}}) {
      env.emplace_back(name, (base / folder).string());
    }
    // Here the configuration comes from the environment, as in the real program, instead of from
    // MakeConfig.
    config::Config cfg = config::Load();
    const size_t log_from = Log().size();

    StartOptions options = Options();
    options.engine_factory = nullptr;  // the production engine
    options.aria2_timing.choice_probe = std::chrono::milliseconds(300);
    auto inst = Start(cfg, LogWriter{}, std::move(options));
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    // The cast gives null for the fake engine or for one that wraps several, so this proves that
    // the built-in engine is used directly.
    EXPECT_NE(dynamic_cast<nativedl::Engine*>(&(*inst)->Engine()), nullptr);
    // This also holds for the case that asked for "aria2": after the fallback, Start records the
    // engine really in use.
    EXPECT_EQ(cfg.Engine, "native");
    (*inst)->Shutdown();

    std::string log = Log().substr(log_from);
    // Compares two truth values, so the fallback line must be present in the second case and
    // absent in the first.
    EXPECT_EQ(log.find(fmt::format("nothing answers on port {}; using the built-in engine",
                                   *free_port)) != std::string::npos,
              c.fallback_logged)
        << log;
    EXPECT_THAT(log, HasSubstr("download engine: built-in"));
    if (!c.fallback_logged) {
      EXPECT_THAT(log, Not(HasSubstr("aria2"))) << "not even looked for";
    }
    EXPECT_THAT(log, Not(HasSubstr("stopped:")));
    EXPECT_TRUE(fs::exists(base / "data" / "native-session.json"));
    EXPECT_FALSE(fs::exists(base / "data" / "aria2-rpc.conf"));
    EXPECT_FALSE(fs::exists(mark));
  }
}

// Covers three situations: an empty variable takes the stored key, a variable with text wins over
// the stored one, and a key found in neither place reads as empty text.
TEST_F(InstanceTest, StoredServiceKeysFillOnlyEmptyVariablesAndAreNeverLogged) {
  config::Config cfg = MakeConfig(tmp_.path());
  {
    auto db = OpenDb(cfg);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->SetSetting("github_token", "ghp-stored-secret"));
    ASSERT_TRUE(db->SetSetting("thegamesdb_api_key", "tgdb-stored-secret"));
  }
  ScopedEnv github("GITHUB_TOKEN", "");
  ScopedEnv thegamesdb("THEGAMESDB_API_KEY", "tgdb-from-env");
  ScopedEnv drive("GOOGLE_DRIVE_API_KEY", std::nullopt);

  // A reader running all along, as a transfer reading its key would.
  std::atomic<bool> stop{false};
  std::atomic<bool> saw_stored{false};
  // Reads the key over and over while Start is loading the stored ones, so that loading and
  // reading happen at the same time.
  std::thread reader([&] {
    while (!stop.load()) {
      if (config::ServiceKey(config::kGithubToken) == "ghp-stored-secret") saw_stored = true;
    }
  });
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  // Start may return before the reader has had a turn. The stored key stays readable from then on,
  // so the ten seconds are used up only when it never appears.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!saw_stored.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_TRUE(saw_stored.load());

  EXPECT_EQ(config::ServiceKey(config::kGithubToken), "ghp-stored-secret");
  EXPECT_EQ(config::ServiceKey(config::kTheGamesDbApiKey), "tgdb-from-env");
  EXPECT_EQ(config::ServiceKey(config::kGoogleDriveApiKey), "");
  // The environment itself is left alone.
  EXPECT_STREQ(std::getenv("GITHUB_TOKEN"), "");

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("github token loaded from settings"));
  EXPECT_THAT(log, Not(HasSubstr("thegamesdb api key loaded from settings")));
  EXPECT_THAT(log, Not(HasSubstr("google drive api key loaded from settings")));
  // Both seeded values end in this text, so one check covers the key that was used and the one
  // that was passed over.
  EXPECT_THAT(log, Not(HasSubstr("stored-secret")));
}

TEST_F(InstanceTest, DatabaseThatCannotOpenStopsStartBeforeAnythingElse) {
  config::Config cfg = MakeConfig(tmp_.path());
  // A folder with the database's name makes the open fail without depending on file permissions.
  fs::create_directories(tmp_ / "data" / kDatabaseFile);
  int engines_built = 0;
  StartOptions options = Options();
  // Counts the calls and builds the real engine, so an engine made too early would show in the
  // counter and could leave its session file behind.
  options.engine_factory = [&](nativedl::Options engine_options) -> Result<BuiltEngine> {
    ++engines_built;
    auto made = nativedl::Engine::New(std::move(engine_options));
    if (!made) return std::unexpected(made.error());
    return BuiltEngine{.engine = std::move(*made), .close = [] { return Status{}; }};
  };

  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_FALSE(inst.has_value());
  // Checks the prefixes added around the error and leaves the reason that follows them open.
  EXPECT_THAT(inst.error().Text(), StartsWith("abrir o banco: open sqlite: "));
  EXPECT_EQ(engines_built, 0);
  EXPECT_FALSE(fs::exists(tmp_ / "data" / kNativeSessionFile));
  EXPECT_THAT(Log(), Not(HasSubstr("download engine")));
}

TEST_F(InstanceTest, EngineThatFailsToStartClosesTheDatabase) {
  config::Config cfg = MakeConfig(tmp_.path());
  StartOptions options = Options();
  options.engine_factory = [](nativedl::Options) -> Result<BuiltEngine> {
    return Fail("no session folder");
  };
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_FALSE(inst.has_value());
  EXPECT_EQ(inst.error().Text(), "iniciar o motor de download: no session folder");
  // The database was closed: another handle may open it at once.
  auto db = OpenDb(cfg);
  // Start failed, yet the database opens again.
  ASSERT_TRUE(db);
  // The mark is already there, which shows that the folder settings are saved before the engine is
  // built and are not undone when it fails.
  EXPECT_EQ(Setting(*db, "pastas_novas"), "1.0.5");
}

TEST_F(InstanceTest, ActiveDownloadsCountsOnlyActiveRowsUpToTheCap) {
  // A null manager is a valid argument and counts as no downloads.
  EXPECT_EQ(CountActiveDownloads(nullptr), 0);

  // Queued and paused rows must not add to the result: 2 active, 3 queued and 1 paused give 2.
  // With 1001 active rows the count stops at 1000.
  struct Case {
    const char* label;
    int active;
    int queued;
    int paused;
    int64_t want;
  } cases[] = {
      {"no rows", 0, 0, 0, 0},
      {"only queued and paused", 0, 3, 2, 0},
      {"some active among others", 2, 3, 1, 2},
      {"more than the cap", 1001, 0, 0, 1000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    config::Config cfg = MakeConfig(tmp_ / ("case" + std::to_string(i)));
    auto db = OpenDb(cfg);
    ASSERT_TRUE(db);
    for (const auto& [status, count] :
         {std::pair{"active", c.active}, std::pair{"queued", c.queued},
          std::pair{"paused", c.paused}}) {
      // The recursive part yields 1 up to the count, so "active" with 2 gives URLs ending in
      // active1 and active2. It yields the row 1 even for a count of 0, and the last condition
      // drops that row. Having the status in the URL keeps the rows of different statuses
      // distinct.
      ASSERT_TRUE(
          db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO downloads (url, status) SELECT 'http://example.test/' || ? || i, ? "
                   "FROM n WHERE ? > 0",
                   {int64_t{count}, status, status, int64_t{count}}));
    }
    FakeEngine engine;
    // Built directly, without Start. As the last one declared, it is destroyed before the engine
    // and the database it was given.
    auto manager = queue::NewManager(*db, engine, cfg);
    EXPECT_EQ(CountActiveDownloads(manager.get()), c.want);
  }
}

TEST_F(InstanceTest, ActiveDownloadsIsZeroWhenTheListingFails) {
  config::Config cfg = MakeConfig(tmp_.path());
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_TRUE((*inst)->Db().Exec("INSERT INTO downloads (url, status) VALUES ('u', 'active')"));
  // Getting 1 first proves that the row is counted, so the 0 after Shutdown comes from the failed
  // listing and not from an empty table.
  EXPECT_EQ((*inst)->ActiveDownloads(), 1);
  (*inst)->Shutdown();
  EXPECT_EQ((*inst)->ActiveDownloads(), 0);  // the database is closed
}

// Observes, from inside the engine, what has already stopped when each engine step runs.
class RecordingEngine : public FakeEngine {
 public:
  // Records before passing the call on, so the entry describes the state at the moment the step
  // begins.
  Status SaveSession(const Context& ctx) override {
    Record("save session");
    return FakeEngine::SaveSession(ctx);
  }
  // Not an override: the test's factory hands this to the instance as the engine's close callback.
  Status Close() {
    Record("engine close");
    return {};
  }
  // The probe runs with the mutex held, so it must not call Record, SetProbe or Steps on this
  // engine, which would lock the same mutex again. Steps recorded before a probe is set show "?".
  void Record(const std::string& step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step + ": " + (probe_ ? probe_() : "?"));
  }
  // Separate from construction because the probe looks at the instance, which exists only after
  // Start has built it around this engine.
  void SetProbe(std::function<std::string()> probe) {
    std::lock_guard lock(mu_);
    probe_ = std::move(probe);
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::function<std::string()> probe_;  // guarded by mu_
  std::vector<std::string> steps_;      // guarded by mu_
};

TEST_F(InstanceTest, ShutdownStopsInOrderAndOnlyOnce) {
  config::Config cfg = MakeConfig(tmp_.path());
  auto port = ::moxel::testing::FreeLoopbackPort();
  ASSERT_TRUE(port.has_value());
  // This test really listens, and its probe connects to the port, so it needs a free one instead
  // of the fixed number.
  cfg.Port = *port;
  // Borrowed pointer; the instance owns the engine. The close callback refers to this variable,
  // which is declared before the instance and therefore outlives it.
  RecordingEngine* engine = nullptr;
  StartOptions options = Options();
  options.engine_factory = [&engine](nativedl::Options) -> Result<BuiltEngine> {
    auto made = std::make_unique<RecordingEngine>();
    engine = made.get();
    return BuiltEngine{.engine = std::move(made), .close = [&engine] { return engine->Close(); }};
  };
  auto started = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  Instance& inst = **started;
  ASSERT_TRUE(inst.Listen());
  // Serve holds its thread while the server runs, so it gets one of its own. It must return
  // success once Shutdown has stopped the server, which lets the join below finish.
  std::thread serving([&inst] { EXPECT_TRUE(inst.Serve()); });

  engine->SetProbe([&inst] {
    return fmt::format("context {}, server {}, database {}",
                       inst.Ctx().Done() ? "cancelled" : "live",
                       Connects(inst.ListenerPort()) ? "up" : "down",
                       inst.Db().GetSetting("pastas_novas").has_value() ? "open" : "closed");
  });
  // A reference entry taken while everything runs. It proves that the probe can see the live
  // state, so "cancelled" and "down" later mean a change.
  engine->Record("before");
  inst.Shutdown();
  serving.join();
  // The order checked: the context is cancelled first, the session is saved while the server still
  // accepts connections, the server goes down, and then the engine closes with the database still
  // open.
  EXPECT_EQ(engine->Steps(), (std::vector<std::string>{
                                 "before: context live, server up, database open",
                                 "save session: context cancelled, server up, database open",
                                 "engine close: context cancelled, server down, database open",
                             }));
  // The database goes last: it was open during the engine's close and is closed once Shutdown has
  // returned.
  EXPECT_FALSE(inst.Db().GetSetting("pastas_novas").has_value());

  // A second call must do nothing: the count stays at the reference entry plus the two engine
  // steps.
  inst.Shutdown();
  EXPECT_EQ(engine->Steps().size(), 3u);
}

TEST_F(InstanceTest, InterfaceAddressFollowsTheBindAddress) {
  // An empty, loopback or wildcard bind address is shown as loopback, without a token. A specific
  // network address is shown as it is, and the window address then carries the token.
  struct Case {
    const char* bind;
    std::string want_url;
    bool token;
  } cases[] = {
      {"", "http://127.0.0.1:43219/", false},
      {"127.0.0.1", "http://127.0.0.1:43219/", false},
      {"0.0.0.0", "http://127.0.0.1:43219/", false},
      {"::", "http://127.0.0.1:43219/", false},
      {"192.168.1.5", "http://192.168.1.5:43219/", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.bind);
    config::Config cfg = MakeConfig(tmp_ / ("case" + std::to_string(i)));
    cfg.BindAddr = c.bind;
    auto inst = Start(cfg, LogWriter{}, Options());
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    EXPECT_EQ((*inst)->URL(), c.want_url);
    // The token belongs to the window address alone; URL, checked just above, stays without it in
    // all the cases.
    EXPECT_EQ((*inst)->WindowURL(), c.token ? c.want_url + "?token=" + kToken : c.want_url);
  }
}

TEST_F(InstanceTest, PortFallbackListensOnLoopbackAndRecordsThePort) {
  // 203.0.113.77 belongs to no interface here, so binding it fails like a taken port would.
  config::Config cfg = MakeConfig(tmp_.path());
  cfg.BindAddr = "203.0.113.77";
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_TRUE((*inst)->Listen());

  int bound = (*inst)->ListenerPort();
  EXPECT_NE(bound, 43219);
  // Listen writes the port it obtained back into the caller's configuration, so cfg must outlive
  // the instance.
  EXPECT_EQ(cfg.Port, bound);
  EXPECT_EQ((*inst)->ListenerAddr(), fmt::format("127.0.0.1:{}", bound));
  EXPECT_EQ((*inst)->URL(), fmt::format("http://127.0.0.1:{}/", bound));
  // The configured address would call for a token, but the fallback listens on loopback, so the
  // window address goes without one.
  EXPECT_EQ((*inst)->WindowURL(), (*inst)->URL());
  std::string log = Log();
  // The text stops where the system's own reason begins, and the next check picks up after it, so
  // the wording of that reason does not matter.
  EXPECT_THAT(log, HasSubstr("porta 43219 ocupada (listen tcp 203.0.113.77:43219: "));
  EXPECT_THAT(log, HasSubstr(fmt::format("), usando outra")));
  EXPECT_THAT(log, HasSubstr(fmt::format("interface em http://127.0.0.1:{}/", bound)));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

using namespace std::chrono_literals;

constexpr char kSocialPost[] = "https://www.instagram.com/p/Cabc123/";

// A fake yt-dlp that prints `json`; its bytes.
std::string PrintingScript(const fs::path& at, std::string_view json) {
  // Quoting the end mark keeps the shell from expanding anything in the text. The script ignores
  // its arguments and prints the same answer to any call.
  moxel::testing::WriteShellScript(at, "cat <<'FIM'\n" + std::string(json) + "\nFIM\n");
  return ReadBytes(at);
}

// A failed stat records a test failure and returns zeros. The full timespec is kept so that
// callers can compare nanoseconds as well.
timespec MtimeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Moves the file's times back by the given age, in whole seconds. A failed ASSERT leaves this
// helper only, and the calling test goes on.
void Age(const fs::path& path, std::chrono::seconds age) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const timespec when{
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now - age).count()), 0};
  // The first entry is the access time and the second the modification time; both get the same
  // moment.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(InstanceTest, TheStartedProgramAnswersSocialLinksWithItsOwnCopy) {
  moxel::testing::ScopedNoProxy no_proxy;
  // Puts back whatever extractor was registered before Start registered its own.
  social::ScopedRegistrar registrar(nullptr);
  // The folder must exist before the script is written, since Start, which has not run yet, would
  // be the one to work in it.
  fs::create_directories(OwnYtDlp().parent_path());
  const std::string copy = PrintingScript(
      OwnYtDlp(), R"({"id": "Cabc123", "title": "Post", "url": "https://cdn.example/v.mp4",)"
                  R"( "ext": "mp4", "vcodec": "avc1", "acodec": "mp4a"})");
  // One hour old here, against 73 hours in the next test, where an update does begin.
  Age(OwnYtDlp(), 1h);
  const timespec before = MtimeOf(OwnYtDlp());
  // Nothing listens on this port, so contacting the release host fails and the answer has to come
  // from the copy already in place.
  auto closed = moxel::testing::FreePort();
  ASSERT_TRUE(closed) << closed.error().Text();

  config::Config cfg = MakeConfig(tmp_.path());
  StartOptions options = Options();
  options.ytdlp.release_host = "http://127.0.0.1:" + std::to_string(*closed);
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_TRUE(inst) << inst.error().Text();
  auto post = social::Resolver(Context::Background(), kSocialPost);
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_EQ(post->arquivos.size(), 1u);
  EXPECT_EQ(post->arquivos[0].URL, "https://cdn.example/v.mp4");
  EXPECT_EQ(post->arquivos[0].Tipo, "video");

  (*inst)->Shutdown();
  EXPECT_EQ(ReadBytes(OwnYtDlp()), copy);
  // Equal bytes alone would not reveal a rewrite with the same content, so the modification time
  // is compared too, down to the nanoseconds.
  const timespec after = MtimeOf(OwnYtDlp());
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST_F(InstanceTest, ShutdownEndsAHeldYtDlpUpdate) {
  moxel::testing::ScopedNoProxy no_proxy;
  social::ScopedRegistrar registrar(nullptr);
  fs::create_directories(OwnYtDlp().parent_path());
  const std::string old = PrintingScript(
      OwnYtDlp(), R"({"id": "1", "url": "https://cdn.example/old.mp4", "ext": "mp4"})");
  // Old enough for an update to begin, which the wait for the held download below confirms.
  Age(OwnYtDlp(), 73h);
  const std::string fresh =
      PrintingScript(tmp_ / "fresh", R"({"id": "1", "url": "https://cdn.example/new.mp4"})");
  moxel::testing::FakeReleaseServer release;
  // Gives half the new script's size along with the script, so that the server can hold the
  // download before it is complete.
  release.Publish(fresh, static_cast<int64_t>(fresh.size() / 2));

  config::Config cfg = MakeConfig(tmp_.path());
  StartOptions options = Options();
  options.ytdlp.release_host = release.Host();
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_TRUE(inst) << inst.error().Text();
  auto post = social::Resolver(Context::Background(), kSocialPost);
  ASSERT_TRUE(post) << post.error().Text();
  // The link is answered by the old copy while the new one cannot finish downloading, so a pending
  // update does not hold up answers.
  EXPECT_EQ(post->arquivos.at(0).URL, "https://cdn.example/old.mp4");
  // Makes sure that the update is really stuck in its download before Shutdown is timed; otherwise
  // there might be nothing to interrupt.
  ASSERT_TRUE(release.WaitForHeld());

  const auto start = std::chrono::steady_clock::now();
  (*inst)->Shutdown();
  // The server does not let the download finish, so Shutdown has to break it off instead of
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The unfinished download must not have replaced the working copy.
  EXPECT_EQ(ReadBytes(OwnYtDlp()), old);
}

}  // namespace
}  // namespace moxel::app
