/*
 * Runs the index functions on real files in a temporary folder, with the path redirected through
 * environment variables set for one scope. Tests of successful changes parse the file afterwards,
 * and several compare the whole document, so a lost or added key fails just as a wrong value does.
 * Times cannot be predicted, so those comparisons copy them from the result into the expected
 * document and check their shape apart. Failure tests compare the file's bytes before and after
 * and look for leftover temporaries.
 */
#include "biblioteca/biblioteca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "biblioteca/biblioteca_internal.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::biblioteca {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// Visto holds a marker that must not reach the file, since registrar writes the current time. Exe
// need not exist: it is only stored as text.
const App kApp{.Versao = "1.0.5", .Exe = "/opt/moxel/moxel-downloader", .Visto = "ignorado"};

// A time as agora() writes it: "YYYY-MM-DDTHH:MM:SS" then "Z" or "±hh:mm".
bool LooksLikeAgora(const std::string& t) {
  // Date and time take 19 characters; "Z" makes 20 and an offset such as "-03:00" makes 25.
  if (t.size() != 20 && t.size() != 25) return false;
  for (size_t i = 0; i < 19; ++i) {
    // A '0' in the pattern stands for any digit. The cast is needed because isdigit is undefined
    // for negative char values.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != want) return false;
  }
  if (t.size() == 20) return t[19] == 'Z';
  return (t[19] == '+' || t[19] == '-') && t[22] == ':';
}

class BibliotecaTest : public TempDirTest {
 protected:
  // The "cfg" folder is not there until Write or the code under test makes it, so a test can tell
  // that nothing was written by its absence.
  fs::path Path() const { return tmp_ / "cfg" / "biblioteca.json"; }
  void Write(const std::string& bytes) {
    fs::create_directories(Path().parent_path());
    // 0644 differs from the 0600 that gravar asks for, so ExpectCleanWrite can tell that the mode
    // came from the code under test.
    WriteBytes(Path(), bytes, 0644);
  }
  Json ReadJson() const { return Json::parse(ReadBytes(Path())); }
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path(), ec)) {
      // Fixtures never use hidden names, so any hidden file is a leftover temporary.
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path());
    }
    return out;
  }
  // After a successful write: the file is 0600 and no temporary is left.
  void ExpectCleanWrite() const {
    EXPECT_EQ(FileMode(Path()), 0600);
    EXPECT_TRUE(Temporaries().empty());
  }

  // Built after the base class, so tmp_ is ready when the initializer reads it. Tests that need
  // another path put a second ScopedEnv over this one.
  ScopedEnv env_{"TARVEX_BIBLIOTECA", (tmp_ / "cfg" / "biblioteca.json").string()};
};

TEST(CaminhoTest, FollowsTheEnvironment) {
  using Var = std::optional<std::string>;
  struct Case {
    // nullopt stands for an unset variable and "" for an empty one; the code treats the two alike
    // for all three variables.
    Var tarvex, xdg, home;
    std::string want;
  } cases[] = {
      {"/x/b.json", "/c", "/h", "/x/b.json"},
      // Used exactly, even relative (by design).
      {"rel/b.json", "/c", "/h", "rel/b.json"},
      {std::nullopt, "/c", "/h", "/c/tarvex/biblioteca.json"},
      {"", "/c", "/h", "/c/tarvex/biblioteca.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/tarvex/biblioteca.json"},
      {std::nullopt, "", "/h", "/h/.config/tarvex/biblioteca.json"},
      {std::nullopt, "rel", "/h", ""},
      {std::nullopt, "", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv tarvex("TARVEX_BIBLIOTECA", c.tarvex);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Caminho(), c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(Existe());
    }
  }
}

TEST_F(BibliotecaTest, ExisteForAnythingAtThePath) {
  fs::create_directories(tmp_ / "folder");
  WriteBytes(tmp_ / "file", "x");
  // The link's target is never created, so stat follows the link and fails. The path below a
  // regular file fails too, and Existe reports both as false.
  fs::create_symlink(tmp_ / "missing", tmp_ / "dangling");
  struct Case {
    fs::path path;
    bool want;
  } cases[] = {
      {tmp_ / "file", true},      {tmp_ / "folder", true},      {tmp_ / "missing", false},
      {tmp_ / "dangling", false}, {tmp_ / "file" / "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env("TARVEX_BIBLIOTECA", c.path.string());
    EXPECT_EQ(Existe(), c.want);
  }
}

TEST_F(BibliotecaTest, LerReadsTheFieldsLeniently) {
  struct Case {
    const char* what;
    std::string content;
    // The nested braces follow the order of declaration: jogos, emuladores, quem, then apps, each
    // with versao, exe and visto.
    Indice want;
  } cases[] = {
      {"full",
       R"({"jogos":"/j","emuladores":"/e","quem":"moxel-station","extra":1,
           "apps":{"moxel-station":{"versao":"2.1","exe":"/s/station","visto":"t"},
                   "outro":{"exe":"/o"}}})",
       {"/j",
        "/e",
        "moxel-station",
        {{"moxel-station", {"2.1", "/s/station", "t"}}, {"outro", {"", "/o", ""}}}}},
      {"wrong types are empty, a text entry is skipped",
       R"({"jogos":5,"emuladores":null,"quem":["x"],
           "apps":{"texto":"abc","num":3,"b":{"versao":1,"exe":"/b","visto":false}}})",
       {"", "", "", {{"b", {"", "/b", ""}}}}},
      {"apps not an object", R"({"jogos":"/j","apps":["x"]})", {"/j", "", "", {}}},
      {"keys are exact", R"({"Jogos":"/j","JOGOS":"/J"})", {}},
      {"null", "null", {}},
      {"null with blanks", " null\n", {}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.content);
    auto got = Ler();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Jogos, c.want.Jogos);
    EXPECT_EQ(got->Emuladores, c.want.Emuladores);
    EXPECT_EQ(got->Quem, c.want.Quem);
    // With equal sizes, finding every wanted key also proves that there are no extra ones, so
    // skipped entries are really absent.
    ASSERT_EQ(got->Apps.size(), c.want.Apps.size());
    for (const auto& [key, app] : c.want.Apps) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(got->Apps.contains(key));
      EXPECT_EQ(got->Apps.at(key).Versao, app.Versao);
      EXPECT_EQ(got->Apps.at(key).Exe, app.Exe);
      EXPECT_EQ(got->Apps.at(key).Visto, app.Visto);
    }
  }
}

// Every failure to read leaves the file as it is: no change is ever written
// over something this program could not understand.
TEST_F(BibliotecaTest, ReadFailuresNeverBecomeWrites) {
  // One case uses this folder itself as the index path without calling Write, so it has to exist
  // beforehand.
  fs::create_directories(tmp_ / "cfg");
  WriteBytes(tmp_ / "plain", "x");
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: the file is missing
    fs::path path;                       // empty: Path()
    bool not_found;
  } cases[] = {
      {"missing file", std::nullopt, {}, true},
      {"broken JSON", R"({"jogos": "/j",)", {}, false},
      {"trailing garbage", R"({"jogos": "/j"} x)", {}, false},
      {"empty file", "", {}, false},
      {"array", R"(["jogos", "/j"])", {}, false},
      {"number", "42", {}, false},
      {"text", R"("/j")", {}, false},
      {"folder at the path", std::nullopt, tmp_ / "cfg", false},
      {"path through a regular file", std::nullopt, tmp_ / "plain" / "biblioteca.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path());
    if (c.content) Write(*c.content);
    fs::path path = c.path.empty() ? Path() : c.path;
    ScopedEnv env("TARVEX_BIBLIOTECA", path.string());
    auto got = Ler();
    ASSERT_FALSE(got.has_value());
    // A path through a regular file fails with ENOTDIR, not ENOENT, so it must not pass for a
    // missing file that may be created.
    EXPECT_EQ(IsKind(got.error(), kNaoExiste), c.not_found) << got.error().Text();
    if (c.not_found) continue;
    std::string before = ReadBytes(path);
    EXPECT_FALSE(TrocarPastas("/novo", "/novo", kApp).has_value());
    // Registrar leaves a path where nothing exists alone, so it fails exactly when
    // there is something it could not read.
    EXPECT_EQ(Registrar(kApp).has_value(), !Existe());
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_TRUE(Temporaries().empty());
  }
}

TEST_F(BibliotecaTest, RegistrarKeepsWhatItDoesNotOwn) {
  struct Case {
    const char* what;
    std::string before;
    // The expected document, apart from our entry's "visto" (taken from the file).
    std::string want;
  } cases[] = {
      {"unknown keys kept, versao and nomes added",
       R"({"extra":{"a":[1,2]},"jogos":"/j","quem":"moxel-station","atualizado":"t0",
           "apps":{"moxel-station":{"exe":"/s","versao":"2"},
                   "moxel-downloader":{"exe":"/old","plugin":true}}})",
       R"({"extra":{"a":[1,2]},"jogos":"/j","quem":"moxel-station","atualizado":"t0",
           "versao":1,"nomes":"esde",
           "apps":{"moxel-station":{"exe":"/s","versao":"2"},
                   "moxel-downloader":{"exe":"/opt/moxel/moxel-downloader","plugin":true,
                                       "versao":"1.0.5"}}})"},
      {"versao 2 and another naming kept", R"({"versao":2,"nomes":"outro"})",
       R"({"versao":2,"nomes":"outro","apps":{"moxel-downloader":{
           "exe":"/opt/moxel/moxel-downloader","versao":"1.0.5"}}})"},
      {"apps not an object is replaced", R"({"apps":"x"})",
       R"({"versao":1,"nomes":"esde","apps":{"moxel-downloader":{
           "exe":"/opt/moxel/moxel-downloader","versao":"1.0.5"}}})"},
      {"our entry not an object is replaced", R"({"apps":{"moxel-downloader":7,"o":{}}})",
       R"({"versao":1,"nomes":"esde","apps":{"o":{},"moxel-downloader":{
           "exe":"/opt/moxel/moxel-downloader","versao":"1.0.5"}}})"},
      {"null is an empty index", "null",
       R"({"versao":1,"nomes":"esde","apps":{"moxel-downloader":{
           "exe":"/opt/moxel/moxel-downloader","versao":"1.0.5"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.before);
    // Registrar touches this program's entry and the two defaults only. quem and atualizado go
    // with folder changes, so the first case keeps "moxel-station" and "t0".
    ASSERT_TRUE(Registrar(kApp).has_value());
    Json got = ReadJson();
    // On a Json that is not const, operator[] adds a null for an absent key, so a missing visto
    // fails the is_string check instead of being undefined behaviour.
    const Json& visto = got["apps"]["moxel-downloader"]["visto"];
    ASSERT_TRUE(visto.is_string());
    EXPECT_TRUE(LooksLikeAgora(visto.get<std::string>())) << visto;
    Json want = Json::parse(c.want);
    want["apps"]["moxel-downloader"]["visto"] = visto;
    EXPECT_EQ(got, want);
    ExpectCleanWrite();
  }
}

TEST_F(BibliotecaTest, RegistrarWithEmptyFieldsKeepsTheStoredOnes) {
  Write(R"({"apps":{"moxel-downloader":{"exe":"/e","versao":"0.9","visto":"velho"}}})");
  // Versao and Exe are empty in App{}, so registrar leaves both stored values and refreshes only
  // visto.
  ASSERT_TRUE(Registrar(App{}).has_value());
  Json entry = ReadJson()["apps"]["moxel-downloader"];
  EXPECT_EQ(entry["exe"], "/e");
  EXPECT_EQ(entry["versao"], "0.9");
  EXPECT_NE(entry["visto"], "velho");
}

TEST_F(BibliotecaTest, RegistrarWithoutAFileWritesNothing) {
  ASSERT_TRUE(Registrar(kApp).has_value());
  // Not even the parent folder may appear: Registrar returns before gravar gets to make it.
  EXPECT_FALSE(fs::exists(Path().parent_path()));
}

TEST_F(BibliotecaTest, CriarOnAnExistingFileChangesNothing) {
  // The odd spacing would not survive a parse and a dump, so equal bytes prove that nothing was
  // rewritten. The empty jogos shows that the file's presence alone decides, not what it holds.
  const std::string before = "{ \"jogos\" :\"\",   \"x\": 1 }";
  Write(before);
  auto [created, st] = Criar("/j", "/e", kApp);
  EXPECT_FALSE(created);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(ReadBytes(Path()), before);
}

TEST_F(BibliotecaTest, CriarWritesTheGoldenDocument) {
  ScopedEnv env("TARVEX_BIBLIOTECA", (tmp_ / "a" / "b" / "biblioteca.json").string());
  auto [created, st] = Criar("/j", "/e", kApp);
  EXPECT_TRUE(created);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(FileMode(tmp_ / "a"), 0755);
  EXPECT_EQ(FileMode(tmp_ / "a" / "b"), 0755);
  EXPECT_EQ(FileMode(tmp_ / "a" / "b" / "biblioteca.json"), 0600);
  EXPECT_TRUE(Temporaries().empty());

  std::string bytes = ReadBytes(tmp_ / "a" / "b" / "biblioteca.json");
  Json doc = Json::parse(bytes);
  // Each call of agora reads the clock, so the two times may differ by a second and are taken
  // separately.
  std::string visto = doc["apps"]["moxel-downloader"]["visto"];
  std::string atualizado = doc["atualizado"];
  EXPECT_TRUE(LooksLikeAgora(visto)) << visto;
  EXPECT_TRUE(LooksLikeAgora(atualizado)) << atualizado;
  // Compares bytes and not parsed JSON, which pins the layout too: an indent of two spaces, sorted
  // keys and a final newline. Only the two times are spliced in from the result.
  EXPECT_EQ(bytes, R"({
  "apps": {
    "moxel-downloader": {
      "exe": "/opt/moxel/moxel-downloader",
      "versao": "1.0.5",
      "visto": ")" + visto +
                       R"("
    }
  },
  "atualizado": ")" + atualizado +
                       R"(",
  "emuladores": "/e",
  "jogos": "/j",
  "nomes": "esde",
  "quem": "moxel-downloader",
  "versao": 1
}
)");
}

TEST_F(BibliotecaTest, TrocarPastasChangesOnlyWhatItShould) {
  const std::string before =
      R"({"jogos":"/j","emuladores":"/e","quem":"moxel-station","atualizado":"2020-01-01T00:00:00Z",
          "versao":1,"nomes":"esde","outro":[1],
          "apps":{"moxel-station":{"exe":"/s"},"moxel-downloader":{"exe":"/old","k":1}}})";
  struct Case {
    std::string jogos, emuladores, want_jogos, want_emuladores;
  } cases[] = {
      {"", "/e2", "/j", "/e2"},
      {"/j2", "", "/j2", "/e"},
      {"/j2", "/e2", "/j2", "/e2"},
      {"", "", "/j", "/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jogos + "|" + c.emuladores);
    Write(before);
    ASSERT_TRUE(TrocarPastas(c.jogos, c.emuladores, kApp).has_value());
    Json got = ReadJson();
    Json want = Json::parse(before);
    want["jogos"] = c.want_jogos;
    want["emuladores"] = c.want_emuladores;
    // These change even when both arguments are empty: the last case keeps both folders but still
    // gets a new quem and atualizado.
    want["quem"] = "moxel-downloader";
    want["atualizado"] = got["atualizado"];
    want["apps"]["moxel-downloader"] = {{"exe", kApp.Exe},
                                        {"k", 1},
                                        {"versao", kApp.Versao},
                                        {"visto", got["apps"]["moxel-downloader"]["visto"]}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(LooksLikeAgora(got["atualizado"].get<std::string>()));
    // The expected document took atualizado from the result, so the comparison above could not
    // notice a time left unchanged.
    EXPECT_NE(got["atualizado"], "2020-01-01T00:00:00Z");
    ExpectCleanWrite();
  }
}

TEST_F(BibliotecaTest, TrocarPastasCreatesAMissingFile) {
  ASSERT_TRUE(TrocarPastas("/j", "", kApp).has_value());
  Json got = ReadJson();
  EXPECT_EQ(got["jogos"], "/j");
  EXPECT_FALSE(got.contains("emuladores"));
  EXPECT_EQ(got["versao"], 1);
  ExpectCleanWrite();
}

TEST_F(BibliotecaTest, AFolderThatCannotBeMadeFailsTheWrite) {
  WriteBytes(tmp_ / "plain", "x");
  fs::create_symlink(tmp_ / "missing", tmp_ / "dangling");
  struct Case {
    const char* what;
    fs::path path;
  } cases[] = {
      {"parent through a regular file", tmp_ / "plain" / "sub" / "biblioteca.json"},
      // Reading gives "does not exist" here, so only the write can fail.
      {"parent is a dangling symlink", tmp_ / "dangling" / "biblioteca.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("TARVEX_BIBLIOTECA", c.path.string());
    // In the first case TrocarPastas already stops at the read, because ENOTDIR is not a missing
    // file. The direct call makes sure the step that creates folders is reached.
    EXPECT_FALSE(gravar(Json{{"a", 1}}).has_value());
    EXPECT_FALSE(TrocarPastas("/j", "/e", kApp).has_value());
    auto [created, st] = Criar("/j", "/e", kApp);
    EXPECT_TRUE(created);
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(fs::exists(tmp_ / "missing"));
    EXPECT_EQ(ReadBytes(tmp_ / "plain"), "x");
    EXPECT_TRUE(Temporaries().empty());
  }
}

// Lowers the file-size limit so that a write fails even for root, and restores
// it (and SIGXFSZ's disposition) afterwards.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Comes after the limit is restored, so the lowered limit is never in force together with the
    // default action that would end the process.
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST_F(BibliotecaTest, AFailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(TrocarPastas("/j", "/e", kApp).has_value());
  const std::string before = ReadBytes(Path());
  Status st;
  {
    // The new folder adds about 4096 bytes, so the document outgrows a limit set 64 bytes above
    // the old size and the write of the temporary fails. The inner scope lifts the limit before
    // the checks.
    ScopedFileSizeLimit limit(before.size() + 64);
    ASSERT_TRUE(limit.ok());
    st = TrocarPastas("/j/" + std::string(4096, 'x'), "", kApp);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ReadBytes(Path()), before);
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(BibliotecaTest, InvalidUtf8IsRefusedNotReplaced) {
  ASSERT_TRUE(TrocarPastas("/j", "/e", kApp).has_value());
  const std::string before = ReadBytes(Path());
  // The bytes 0xff and 0xfe cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that never
  // gets its second byte. dump throws on each, so gravar stops before it writes.
  struct Case {
    const char* what;
    std::string jogos;
    App app;
  } cases[] = {
      {"games folder", "/j\xff", kApp},
      {"truncated sequence", "/j\xc3", kApp},
      {"exe", "/j2", App{.Versao = "1", .Exe = "/bin/\xfe", .Visto = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(TrocarPastas(c.jogos, "", c.app).has_value());
    EXPECT_EQ(ReadBytes(Path()), before);
    EXPECT_TRUE(Temporaries().empty());
  }
  // With the file gone, Criar gets as far as the write, and its failure must not leave a new file
  // behind.
  fs::remove(Path());
  auto [created, st] = Criar("/j\xff", "/e", kApp);
  EXPECT_TRUE(created);
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(fs::exists(Path()));
}

TEST(BibliotecaNoFolderTest, EveryOperationKnowsThereIsNoFolder) {
  ScopedEnv tarvex("TARVEX_BIBLIOTECA", std::nullopt);
  // A relative value yields no folder even though HOME is set. HOME names a path that does not
  // exist, so a mistaken fallback that created it would show in the last check.
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
  ScopedEnv home("HOME", "/nonexistent-moxel-home");
  EXPECT_EQ(Caminho(), "");
  EXPECT_FALSE(Existe());
  auto read = Ler();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "sem pasta de configuração");
  EXPECT_TRUE(IsKind(read.error(), kSemPastaConfiguracao));
  // Registrar succeeds here: without a path Existe is false, and it returns before the missing
  // folder matters.
  EXPECT_TRUE(Registrar(kApp).has_value());
  auto [created, st] = Criar("/j", "/e", kApp);
  EXPECT_TRUE(created);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "sem pasta de configuração");
  auto trocar = TrocarPastas("/j", "", kApp);
  ASSERT_FALSE(trocar.has_value());
  EXPECT_EQ(trocar.error().Text(), "sem pasta de configuração");
  EXPECT_FALSE(fs::exists("/nonexistent-moxel-home"));
}

// Each writer numbers its folder, so a change lost to a stale read shows up as
// a number going back, in the reader's view or in the final file.
TEST_F(BibliotecaTest, ConcurrentChangesKeepEachOther) {
  constexpr int kWrites = 40;
  constexpr int kReads = 200;
  ASSERT_TRUE(TrocarPastas("/J0", "/E0", kApp).has_value());
  // Reads the digits after the two-character prefix: "/J17" gives 17. A text of two characters or
  // fewer gives -1, which the reader counts as a step back.
  auto number = [](const std::string& folder) {
    return folder.size() > 2 ? std::atoi(folder.c_str() + 2) : -1;
  };
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  {
    // The jthreads join at the end of this block, so the counters and the final file are read
    // after the last write.
    std::jthread games([&] {
      // Each writer changes one folder and passes an empty text for the other. Without a lock
      // around the whole read-modify-write, it could put back an older number of the other writer.
      for (int i = 1; i <= kWrites; ++i) {
        if (!TrocarPastas(fmt::format("/J{}", i), "", kApp)) ++failures;
      }
    });
    std::jthread emus([&] {
      for (int i = 1; i <= kWrites; ++i) {
        if (!TrocarPastas("", fmt::format("/E{}", i), kApp)) ++failures;
      }
    });
    std::jthread reader([&] {
      int last_j = 0, last_e = 0;
      for (int i = 0; i < kReads; ++i) {
        auto got = Ler();
        // The reader takes no lock. Since the file is replaced in one step, it should find the old
        // document or the new one and never half of one, which would fail to parse.
        if (!got) {
          ++bad_reads;
          continue;
        }
        int j = number(got->Jogos), e = number(got->Emuladores);
        if (j < last_j || e < last_e) ++bad_reads;
        last_j = std::max(last_j, j);
        last_e = std::max(last_e, e);
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto final_index = Ler();
  ASSERT_TRUE(final_index.has_value());
  EXPECT_EQ(final_index->Jogos, fmt::format("/J{}", kWrites));
  EXPECT_EQ(final_index->Emuladores, fmt::format("/E{}", kWrites));
  ExpectCleanWrite();
}

TEST(AgoraTest, EndsWithTheZoneOffset) {
  struct Case {
    // POSIX TZ offsets count westward, so their sign is the reverse of the printed one: "<-03>3"
    // lies three hours behind UTC and ends in -03:00. The half-hour zones check the minutes.
    const char* tz;
    std::string suffix;
  } cases[] = {
      {"UTC0", "Z"},
      {"<-03>3", "-03:00"},
      {"<+0530>-5:30", "+05:30"},
      {"<-0930>9:30", "-09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    {
      // localtime_r need not read TZ again by itself, so tzset runs after the change and once more
      // when this scope has ended, which keeps the zone from leaking into later tests.
      ScopedEnv tz("TZ", c.tz);
      ::tzset();
      std::string got = agora();
      EXPECT_TRUE(LooksLikeAgora(got)) << got;
      EXPECT_TRUE(got.ends_with(c.suffix)) << got;
    }
    ::tzset();
  }
}

}  // namespace
}  // namespace moxel::biblioteca
