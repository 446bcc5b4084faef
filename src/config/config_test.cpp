/*
 * Checks how environment variables become a configuration record, working folders and a stored RPC
 * secret, and how the library root behaves under concurrent use. The fixture gives a test its own
 * temporary home and clears the variables the loader reads, so a test starts from defaults and
 * sets only what it is about. Most checks then call Load or one of its helpers and compare fields,
 * folder modes and file contents on the real file system. Environment, working folder and umask
 * belong to the whole process, so scoped guards change and restore them, and the order in which
 * guards end matters. The last two tests need no environment and build a bare record directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::config {
namespace {

namespace fs = std::filesystem;
using ::moxel::testing::FileMode;
using ::moxel::testing::ReadBytes;
using ::moxel::testing::ScopedEnv;
using ::moxel::testing::WriteBytes;

// Every variable the configuration reads; each test starts with all of them unset.
constexpr const char* kVariables[] = {
    "QUORLIN_BIND",           "QUORLIN_PORT",         "QUORLIN_ROOT",          "QUORLIN_ARIA2_PORT",
    "QUORLIN_MAX_CONCURRENT", "QUORLIN_FETCH_BOXART", "QUORLIN_DATA_DIR",      "QUORLIN_CACHE_DIR",
    "QUORLIN_CONFIG_DIR",     "QUORLIN_TEMP_DIR",     "QUORLIN_WISHLIST_XLSX", "QUORLIN_ENGINE",
    "QUORLIN_GAMES_DIR",      "QUORLIN_BIBLIOTECA",   "QUORLIN_LEGACY_ROOT",   "XDG_DOWNLOAD_DIR",
    "XDG_CONFIG_HOME",
};

// The secret comes from RandomHex(16), where 16 random bytes give 32 digits. The length and
// alphabet are checked because the value itself cannot be predicted.
bool IsLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The prefix has to stay equal to the one DirWritable gives its probe file. If the two drift
// apart, this finds nothing and the check for leftovers passes without testing anything.
std::vector<std::string> ProbeFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".moxel-teste-")) found.push_back(name);
  }
  return found;
}

// Moves the whole process to another working folder for one scope. The old folder is read in the
// member initialiser, before the body changes it; the other way round the destructor would return
// to the wrong place.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Sets the process umask for one scope. umask() returns the previous mask as it installs the new
// one, so a single call both saves and changes it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Base fixture for the tests that touch the environment. Members rely on construction order: the
// base class provides tmp_ first, home_ is derived from it, and env_ exists before the constructor
// body calls Set.
class ConfigTest : public ::moxel::testing::TempDirTest {
 protected:
  // HOME is not in kVariables and is set apart, since it must point at the temporary home;
  // otherwise Load would create its default folders in the real home of whoever runs the tests.
  ConfigTest() : home_((tmp_ / "home").string()) {
    fs::create_directories(home_);
    Set("HOME", home_);
    for (const char* name : kVariables) Set(name, std::nullopt);
  }
  ~ConfigTest() override {
    // Restore newest first, so a variable set twice ends at its original value.
    while (!env_.empty()) env_.pop_back();
  }

  // The value holds until the fixture is destroyed, not just to the end of the calling block; a
  // loop that needs a value per case uses a local ScopedEnv instead. Setting a name again adds a
  // second guard on top of the first.
  void Set(const std::string& name, std::optional<std::string> value) {
    env_.emplace_back(name, std::move(value));
  }

  // A trailing slash in `rel` survives the join, which the test of a data folder spelled "a/b/"
  // depends on.
  std::string Tmp(const std::string& rel) const { return (tmp_ / rel).string(); }

  std::string home_;
  // Guards in the order they were set. A list builds each one in place and never relocates it as
  // more are added, so no guard has to be movable.
  std::list<ScopedEnv> env_;
};

// The table covers the separate ways envInt gives up. "+-1" loses one sign and then fails on the
// "-" left among the digits; "9223372036854775808" is all digits but is one above the int64_t
// maximum, so from_chars reports it out of range; " 80" fails because spaces are not trimmed.
TEST_F(ConfigTest, EnvIntTakesSignedDecimalsAndDefaultsOtherwise) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 7777},
      {"", 7777},
      {"abc", 7777},
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"99999999999999999999", 7777},
      {"-99999999999999999999", 7777},
      {"9223372036854775807", kMax},
      {"9223372036854775808", 7777},
      {"-9223372036854775808", kMin},
      {" 80", 7777},
      {"80 ", 7777},
      {"+", 7777},
      {"-", 7777},
      {"+-1", 7777},
      {"--1", 7777},
      {"12ab", 7777},
      {"0x10", 7777},
      {"1e3", 7777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUORLIN_PORT", c.value);
    EXPECT_EQ(detail::envInt("QUORLIN_PORT", 7777), c.want);
    // Load applies no range of its own to the port, so even -1 and the int64_t limits come through
    // unchanged.
    EXPECT_EQ(Load().Port, c.want);
  }
}

// The two flags have opposite defaults, which tells a fallback from a parsed value. "yes" must
// leave box art true and Biblioteca false, whereas "1" makes both true and "0" makes both false.
TEST_F(ConfigTest, EnvBoolAcceptsOnlyTheKnownSpellings) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> want;  // nullopt: the default
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {"no", std::nullopt},
      {"tRUE", std::nullopt},
      {" 1", std::nullopt},
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv boxart("QUORLIN_FETCH_BOXART", c.value);
    ScopedEnv biblioteca("QUORLIN_BIBLIOTECA", c.value);
    EXPECT_EQ(detail::envBool("QUORLIN_FETCH_BOXART", true), c.want.value_or(true));
    EXPECT_EQ(detail::envBool("QUORLIN_BIBLIOTECA", false), c.want.value_or(false));
    Config cfg = Load();
    EXPECT_EQ(cfg.FetchBoxart, c.want.value_or(true));
    EXPECT_EQ(cfg.Biblioteca, c.want.value_or(false));
  }
}

// Text that does not parse gives the default of 3 and never meets the floor, while a number that
// parses but is below one, such as 0 or -3, is raised to 1.
TEST_F(ConfigTest, MaxConcurrentBelowOneBecomesOne) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 3}, {"", 3}, {"abc", 3}, {"0", 1}, {"-3", 1}, {"1", 1}, {"8", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUORLIN_MAX_CONCURRENT", c.value);
    EXPECT_EQ(Load().MaxConcurrent, c.want);
  }
  // The floor belongs to Load; the parser itself keeps negative numbers.
  ScopedEnv env("QUORLIN_MAX_CONCURRENT", "-3");
  EXPECT_EQ(detail::envInt("QUORLIN_MAX_CONCURRENT", 3), -3);
}

// Unset and empty variables both give the defaults of a fresh home.
TEST_F(ConfigTest, DefaultsFollowHome) {
  // Both passes share one home, so the second finds the folders and the secret left by the first.
  // InstalacaoAntiga still has to be false then, because Load looks for "quorlin.db" but does not
  // create it.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "variables empty" : "variables unset");
    // Declared outside the `if` so that the empty values stay in force through the checks below,
    // and emptied newest first at the end of the pass.
    std::list<ScopedEnv> vars;
    if (empty) {
      for (const char* name : kVariables) vars.emplace_back(name, "");
    }
    Config cfg = Load();
    EXPECT_EQ(cfg.BindAddr, "127.0.0.1");
    EXPECT_EQ(cfg.Port, 7777);
    EXPECT_EQ(cfg.VevedEruvuRoot, home_ + "/VevedEruvu");
    EXPECT_EQ(cfg.Root(), home_ + "/VevedEruvu");
    EXPECT_EQ(cfg.Aria2RPCPort, 6800);
    EXPECT_EQ(cfg.MaxConcurrent, 3);
    EXPECT_TRUE(cfg.FetchBoxart);
    EXPECT_EQ(cfg.DataDir, home_ + "/.local/share/quorlin");
    EXPECT_EQ(cfg.CacheDir, home_ + "/.cache/quorlin");
    EXPECT_EQ(cfg.ConfigDir, home_ + "/.config/quorlin");
    EXPECT_EQ(cfg.TempDir, home_ + "/.local/share/quorlin/tmp");
    EXPECT_EQ(cfg.WishlistXLSX, "");
    EXPECT_EQ(cfg.Engine, "native");
    EXPECT_EQ(cfg.GamesDir, "");
    EXPECT_FALSE(cfg.Biblioteca);
    EXPECT_FALSE(cfg.InstalacaoAntiga);
    EXPECT_EQ(cfg.RaizAntiga, "");
    EXPECT_TRUE(IsLowerHex32(cfg.Aria2RPCSecret)) << cfg.Aria2RPCSecret;
    while (!vars.empty()) vars.pop_back();
  }
}

// Each value differs from the default of its field and from the other values of the same kind, so
// a variable wired to the wrong field, or not read, shows up as a mismatch.
TEST_F(ConfigTest, EveryVariableReachesItsField) {
  Set("QUORLIN_BIND", " 0.0.0.0 ");  // taken as it stands, spaces included
  Set("QUORLIN_PORT", "8081");
  Set("QUORLIN_ROOT", Tmp("lib/my root"));
  Set("QUORLIN_ARIA2_PORT", "6900");
  Set("QUORLIN_MAX_CONCURRENT", "7");
  Set("QUORLIN_FETCH_BOXART", "false");
  Set("QUORLIN_DATA_DIR", Tmp("d"));
  Set("QUORLIN_CACHE_DIR", Tmp("c"));
  Set("QUORLIN_CONFIG_DIR", Tmp("cfg"));
  Set("QUORLIN_TEMP_DIR", Tmp("t"));
  // Relative text is stored as given; it is not joined to the home or to the working folder.
  Set("QUORLIN_WISHLIST_XLSX", "rel/wish.xlsx");
  Set("QUORLIN_ENGINE", "aria2");
  Set("QUORLIN_GAMES_DIR", "games");
  Set("QUORLIN_BIBLIOTECA", "1");
  Set("QUORLIN_LEGACY_ROOT", Tmp("old"));

  Config cfg = Load();
  EXPECT_EQ(cfg.BindAddr, " 0.0.0.0 ");
  EXPECT_EQ(cfg.Port, 8081);
  EXPECT_EQ(cfg.Root(), Tmp("lib/my root"));
  EXPECT_EQ(cfg.Aria2RPCPort, 6900);
  EXPECT_EQ(cfg.MaxConcurrent, 7);
  EXPECT_FALSE(cfg.FetchBoxart);
  EXPECT_EQ(cfg.DataDir, Tmp("d"));
  EXPECT_EQ(cfg.CacheDir, Tmp("c"));
  EXPECT_EQ(cfg.ConfigDir, Tmp("cfg"));
  EXPECT_EQ(cfg.TempDir, Tmp("t"));
  EXPECT_EQ(cfg.WishlistXLSX, "rel/wish.xlsx");
  EXPECT_EQ(cfg.Engine, "aria2");
  EXPECT_EQ(cfg.GamesDir, "games");
  EXPECT_TRUE(cfg.Biblioteca);
  EXPECT_FALSE(cfg.InstalacaoAntiga);
  EXPECT_EQ(cfg.RaizAntiga, Tmp("old"));

  // "lib/my root" is created although a legacy root is set, because the new data folder holds no
  // "quorlin.db". Its parent "lib" did not exist either, so missing parents are made as well.
  for (const char* dir : {"d", "c", "cfg", "t", "lib/my root"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(fs::is_directory(tmp_ / dir));
  }
  EXPECT_EQ(ReadBytes(tmp_ / "cfg/aria2.secret"), cfg.Aria2RPCSecret);
  // Nothing is made under home when every folder is given.
  EXPECT_TRUE(fs::is_empty(home_));
  // Values are not paths the loader checks or creates.
  EXPECT_FALSE(fs::exists(tmp_ / "old"));
}

// Without a home the defaults are relative to the working folder.
TEST_F(ConfigTest, NoHomeGivesRelativeDefaults) {
  // An unset HOME and an empty one must act alike, since EnvText turns both into the empty
  // default.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    ::moxel::testing::TempDir cwd;
    // Declared after the temporary folder and therefore destroyed before it, so the process has
    // left the folder by the time its owner goes away.
    ScopedCwd in_cwd(cwd.path());
    ScopedEnv env("HOME", home);

    // Joining onto an empty base adds no leading slash, which keeps the result relative instead of
    // pointing at the file system root.
    EXPECT_EQ(detail::defaultDirs("").data, ".local/share/quorlin");
    EXPECT_EQ(detail::defaultDirs("").cache, ".cache/quorlin");
    EXPECT_EQ(detail::defaultDirs("").config, ".config/quorlin");

    Config cfg = Load();
    EXPECT_EQ(cfg.DataDir, ".local/share/quorlin");
    EXPECT_EQ(cfg.CacheDir, ".cache/quorlin");
    EXPECT_EQ(cfg.ConfigDir, ".config/quorlin");
    EXPECT_EQ(cfg.TempDir, ".local/share/quorlin/tmp");
    EXPECT_EQ(cfg.Root(), "VevedEruvu");
    EXPECT_EQ(FileMode(cwd / ".local/share/quorlin"), 0700);
    EXPECT_TRUE(fs::is_directory(cwd / ".local/share/quorlin/tmp"));
    EXPECT_TRUE(fs::is_directory(cwd / "VevedEruvu"));
    EXPECT_EQ(ReadBytes(cwd / ".config/quorlin/aria2.secret"), cfg.Aria2RPCSecret);
    // With no home the lookup goes to ".config/user-dirs.dirs" under the working folder. That file
    // does not exist here, so the plain "Downloads" fallback is used.
    EXPECT_EQ(PastaDownloads(), "Downloads");
  }
}

// The doubled slash and the trailing one both vanish in the lexical normalisation inside Join, so
// "/h//u/" gives the same folders as "/h/u".
TEST_F(ConfigTest, DefaultDirsJoinCleanly) {
  detail::DefaultDirs dirs = detail::defaultDirs("/h//u/");
  EXPECT_EQ(dirs.data, "/h/u/.local/share/quorlin");
  EXPECT_EQ(dirs.cache, "/h/u/.cache/quorlin");
  EXPECT_EQ(dirs.config, "/h/u/.config/quorlin");
}

TEST_F(ConfigTest, NewFoldersGetTheirModes) {
  // A strict umask must not leak into the modes.
  ScopedUmask mask(077);
  // Under mask 077 a plain mkdir asking for 0755 would leave 0700, so the 0755 rows pass only if
  // the modes are applied regardless of the mask. The parents of the data folder are listed too:
  // they stay ordinary at 0755 while the folder itself is 0700.
  Config cfg = Load();
  struct Case {
    std::string path;
    int mode;
  } cases[] = {
      {home_ + "/.local", 0755}, {home_ + "/.local/share", 0755},
      {cfg.DataDir, 0700},       {cfg.CacheDir, 0755},
      {cfg.ConfigDir, 0755},     {cfg.TempDir, 0755},
      {cfg.Root(), 0755},        {cfg.ConfigDir + "/aria2.secret", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileMode(c.path), c.mode);
  }
}

TEST_F(ConfigTest, ExistingDataDirKeepsItsMode) {
  std::string data = Tmp("data");
  fs::create_directories(data);
  // 0750 is neither the 0700 used for a new data folder nor the 0755 used for the others, so any
  // mode change made by Load would be visible. The explicit chmod keeps the umask out of the
  // starting state.
  ASSERT_EQ(::chmod(data.c_str(), 0750), 0);
  Set("QUORLIN_DATA_DIR", data);
  Load();
  EXPECT_EQ(FileMode(data), 0750);
}

// Guards the slash stripping in MakeDataDir. The parent_path of "a/b/" is "a/b" itself, so without
// the stripping the data folder would be made as an ordinary parent with 0755 and then left alone
// as already existing.
TEST_F(ConfigTest, DataDirWithTrailingSlashIsPrivate) {
  Set("QUORLIN_DATA_DIR", Tmp("a/b/"));
  Load();
  EXPECT_EQ(FileMode(tmp_ / "a"), 0755);
  EXPECT_EQ(FileMode(tmp_ / "a/b"), 0700);
}

// The default for the temporary folder is built from the data folder actually in use, not from the
// default one, so moving the data folder moves "tmp" along with it.
TEST_F(ConfigTest, TempDirFollowsDataDir) {
  Set("QUORLIN_DATA_DIR", Tmp("data"));
  Config cfg = Load();
  EXPECT_EQ(cfg.TempDir, Tmp("data") + "/tmp");
  EXPECT_EQ(FileMode(tmp_ / "data/tmp"), 0755);
  // The other folders keep their home defaults.
  EXPECT_EQ(cfg.CacheDir, home_ + "/.cache/quorlin");
  EXPECT_EQ(cfg.ConfigDir, home_ + "/.config/quorlin");
}

// All four combinations are tried because the root is skipped only when both conditions hold.
// Either one alone must still create it.
TEST_F(ConfigTest, RootIsSkippedOnlyForAnOlderInstallationWithItsOwnRoot) {
  struct Case {
    const char* name;
    bool db_present;
    bool legacy_set;
    bool root_made;
  } cases[] = {
      {"db and legacy root", true, true, false},
      {"db only", true, false, true},
      {"legacy root only", false, true, true},
      {"neither", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::moxel::testing::TempDir dir;
    std::string data = (dir / "data").string();
    std::string root = (dir / "lib/root").string();
    if (c.db_present) {
      fs::create_directories(data);
      // An empty file is enough: Load only asks whether stat succeeds on "quorlin.db" and does not
      // open it.
      WriteBytes(dir / "data/quorlin.db", "");
    }
    ScopedEnv data_env("QUORLIN_DATA_DIR", data);
    ScopedEnv root_env("QUORLIN_ROOT", root);
    ScopedEnv legacy_env(
        "QUORLIN_LEGACY_ROOT",
        c.legacy_set ? std::optional<std::string>((dir / "old").string()) : std::nullopt);
    Config cfg = Load();
    EXPECT_EQ(cfg.InstalacaoAntiga, c.db_present);
    EXPECT_EQ(fs::is_directory(root), c.root_made);
    // Skipping the creation does not change the setting; Root() still names the configured folder
    // even when it was not made.
    EXPECT_EQ(cfg.Root(), root);
    EXPECT_FALSE(fs::exists(dir / "old"));
  }
}

// A non-empty file is kept byte for byte, line end included, and the other cases produce a new
// secret. With a directory in the way neither reading nor writing can work, yet the caller still
// gets a usable value because the failed write is ignored.
TEST_F(ConfigTest, SecretFileTable) {
  enum class Kind { kMissing, kFile, kDirectory };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
    bool kept;  // the stored text is the secret and the file is untouched
  } cases[] = {
      {"missing", Kind::kMissing, "", false},
      {"hand-edited with line end", Kind::kFile, "abc\n", true},
      {"empty 0644 file", Kind::kFile, "", false},
      {"directory in the way", Kind::kDirectory, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::moxel::testing::TempDir dir;
    fs::path path = dir / "aria2.secret";
    struct stat before {};
    // The starting mode 0644 serves two cases: the kept file must still have it afterwards, and
    // the empty file must end at 0600, which shows that the old mode is not carried over.
    if (c.kind == Kind::kFile) WriteBytes(path, c.content, 0644);
    if (c.kind == Kind::kDirectory) fs::create_directory(path);
    if (c.kind != Kind::kMissing) {
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }

    std::string secret = detail::loadOrGenerateSecret(path);
    if (c.kept) {
      EXPECT_EQ(secret, c.content);
      EXPECT_EQ(ReadBytes(path), c.content);
      EXPECT_EQ(FileMode(path), 0644);
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      // Same content and mode could also result from writing the text again to a new file. The
      // unchanged inode number shows that the file was not replaced.
      EXPECT_EQ(after.st_ino, before.st_ino);
      continue;
    }
    EXPECT_TRUE(IsLowerHex32(secret)) << secret;
    if (c.kind == Kind::kDirectory) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      EXPECT_EQ(ReadBytes(path), secret);
      EXPECT_EQ(FileMode(path), 0600);
      // A second call has to read back what the first one stored; a secret that was returned but
      // not saved would differ here.
      EXPECT_EQ(detail::loadOrGenerateSecret(path), secret);
    }
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(ConfigTest, SecretPersistsAcrossLoads) {
  Config first = Load();
  Config second = Load();
  EXPECT_TRUE(IsLowerHex32(first.Aria2RPCSecret));
  EXPECT_EQ(second.Aria2RPCSecret, first.Aria2RPCSecret);
}

// A regular file stands where a parent folder is needed, so the configuration folder cannot be
// created and the secret can be neither read nor saved. Unlike a permission bit, this obstacle
// also stops a test run as root.
TEST_F(ConfigTest, UnwritableSecretLastsOneRun) {
  WriteBytes(tmp_ / "file", "x");
  Set("QUORLIN_CONFIG_DIR", Tmp("file/cfg"));
  Config first = Load();
  Config second = Load();
  EXPECT_TRUE(IsLowerHex32(first.Aria2RPCSecret)) << first.Aria2RPCSecret;
  EXPECT_TRUE(IsLowerHex32(second.Aria2RPCSecret)) << second.Aria2RPCSecret;
  EXPECT_NE(first.Aria2RPCSecret, second.Aria2RPCSecret);
}

TEST_F(ConfigTest, XdgDownloadsTable) {
  // ReadLine counts the line end towards its limit of 64 * 1024 = 65536 bytes. A line of 65535
  // characters plus "\n" just fits and reading goes on; with 65536 characters the last one is
  // refused and reading stops, so the entry after it is never seen.
  const std::string long_ok(64 * 1024 - 1, 'a');
  const std::string long_bad(64 * 1024, 'a');
  // The cases follow the order of decisions in xdgDownloads: a variable that is not blank wins and
  // is only trimmed, so even "rel" is accepted, while a value from the file must be absolute and
  // must not be the home folder. "$HOME/x/.." is caught because both sides are cleaned before they
  // are compared.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // "user-dirs.dirs" in home/.config
    std::optional<std::string> env;   // XDG_DOWNLOAD_DIR
    std::string want;                 // "~" stands for home
  } cases[] = {
      {"quoted $HOME/Dl", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", std::nullopt, "~/Dl"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", std::nullopt, "~/Dl"},
      {"every quote stripped", "XDG_DOWNLOAD_DIR=\"\"/q\"\"\n", std::nullopt, "/q"},
      {"$HOME alone", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt, ""},
      {"$HOME with slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt, ""},
      {"$HOME in disguise", "XDG_DOWNLOAD_DIR=\"$HOME/x/..\"\n", std::nullopt, ""},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt, ""},
      {"empty value", "XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt, ""},
      {"comment only", "#XDG_DOWNLOAD_DIR=\"/c\"\n", std::nullopt, ""},
      {"comment then entry", "# XDG_DOWNLOAD_DIR=\"/c\"\nXDG_DOWNLOAD_DIR=\"/real\"\n",
       std::nullopt, "/real"},
      {"first entry wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n",
       std::nullopt, "/first"},
      {"unusable first entry still decides",
       "XDG_DOWNLOAD_DIR=\"rel\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", std::nullopt, ""},
      {"other keys only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD=\"/x\"\n", std::nullopt,
       ""},
      {"spaces and messy path", "  \tXDG_DOWNLOAD_DIR=\"/a//b/./../c/\"  \r\n", std::nullopt,
       "/a/c"},
      {"only the first $HOME replaced", "XDG_DOWNLOAD_DIR=\"$HOME/$HOME\"\n", std::nullopt,
       "~/$HOME"},
      {"no final line end", "XDG_DOWNLOAD_DIR=\"/last\"", std::nullopt, "/last"},
      {"longest line allowed", long_ok + "\nXDG_DOWNLOAD_DIR=\"/after\"\n", std::nullopt, "/after"},
      {"over-long line ends reading", long_bad + "\nXDG_DOWNLOAD_DIR=\"/after\"\n", std::nullopt,
       ""},
      {"no file", std::nullopt, std::nullopt, ""},
      {"variable trimmed, file ignored", "XDG_DOWNLOAD_DIR=\"/file\"\n", "  /x y  ", "/x y"},
      {"variable relative", std::nullopt, "rel", "rel"},
      {"variable blank falls back to file", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", " \t ", "~/Dl"},
  };
  // Only a leading "~" is replaced, and only in the expected text, because the home path is not
  // known until the fixture exists. The code under test gives "~" no special meaning.
  auto expand = [&](const std::string& s) { return s.starts_with('~') ? home_ + s.substr(1) : s; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dirs = fs::path(home_) / ".config/user-dirs.dirs";
    // The cases share one home, so the file of the previous case has to go first. Removing a file
    // that is not there is no error, which covers the first case and those without a file.
    fs::remove(dirs);
    if (c.file) {
      fs::create_directories(dirs.parent_path());
      WriteBytes(dirs, *c.file);
    }
    ScopedEnv env("XDG_DOWNLOAD_DIR", c.env);
    std::string want = expand(c.want);
    EXPECT_EQ(detail::xdgDownloads(home_), want);
    // An empty result means that no usable folder was named, and PastaDownloads then falls back to
    // "Downloads" under the home.
    EXPECT_EQ(PastaDownloads(), want.empty() ? home_ + "/Downloads" : want);
  }
}

// Two files with different answers show which one was read. When XDG_CONFIG_HOME names a missing
// folder the result is empty: the file under the home is consulted only if the variable is unset
// or empty.
TEST_F(ConfigTest, XdgConfigHomeLocatesTheFile) {
  fs::create_directories(fs::path(home_) / ".config");
  WriteBytes(fs::path(home_) / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from-home\"\n");
  fs::create_directories(tmp_ / "xdg");
  WriteBytes(tmp_ / "xdg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from-xdg\"\n");
  struct Case {
    std::optional<std::string> config_home;
    std::string want;
  } cases[] = {
      {Tmp("xdg"), "/from-xdg"},
      {"", "/from-home"},
      {std::nullopt, "/from-home"},
      {Tmp("missing"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_home.value_or("<unset>"));
    ScopedEnv env("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(detail::xdgDownloads(home_), c.want);
  }
}

// Covers both refusals and successes. A blank path is turned away before any folder is made, and a
// path at or below a regular file fails while its folders are being created.
TEST_F(ConfigTest, DirWritableTable) {
  WriteBytes(tmp_ / "file", "x");
  fs::create_directories(tmp_ / "existing");
  WriteBytes(tmp_ / "existing/keep", "k");
  struct Case {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"blank", "   ", false},
      {"new nested folder", Tmp("new/nested/dir"), true},
      {"existing folder", Tmp("existing"), true},
      {"existing folder with slash", Tmp("existing") + "/", true},
      {"under a regular file", Tmp("file/sub"), false},
      {"a regular file", Tmp("file"), false},
  };
  // Relative paths would land here; a blank one must not make a folder at all.
  ScopedCwd in_tmp(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirWritable(c.path), c.want);
    // Success must leave the folder in place but no probe file inside it. Listing is limited to
    // these cases because the refused paths may not be folders, and the directory iterator throws
    // on those.
    if (c.want) {
      EXPECT_TRUE(fs::is_directory(c.path));
      EXPECT_TRUE(ProbeFiles(c.path).empty());
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ / "   "));
  EXPECT_EQ(FileMode(tmp_ / "new/nested/dir"), 0755);
  EXPECT_EQ(ReadBytes(tmp_ / "existing/keep"), "k");
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "file"));
}

TEST(ConfigRootTest, SetRootReplacesTheRoot) {
  Config cfg;
  // Writing the field directly is allowed here because the record is not shared yet; once it is,
  // changes have to go through SetRoot.
  cfg.VevedEruvuRoot = "/first";
  EXPECT_EQ(cfg.Root(), "/first");
  cfg.SetRoot("/second");
  EXPECT_EQ(cfg.Root(), "/second");
  EXPECT_EQ(cfg.VevedEruvuRoot, "/second");
}

// Readers never see a torn value while another thread keeps replacing the root.
TEST(ConfigRootTest, ConcurrentReadersSeeWholeValues) {
  // The strings differ in both letter and length, so a mixture of the two matches neither. They
  // are also far longer than a typical small-string buffer, so replacing the root involves heap
  // storage and not just bytes inside the object.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  Config cfg;
  // Set before the threads start; a reader that saw the initial empty root would otherwise count
  // it as a bad value.
  cfg.SetRoot(a);
  std::atomic<int> bad{0};
  {
    // Fixed amounts of work on both sides, so the test ends whatever the lock favours.
    std::vector<std::jthread> threads;
    // Four readers share the root with one writer. They only count mismatches in an atomic, and
    // the main thread judges the total once the block has ended and the jthread destructors have
    // joined every thread.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 5000; ++n) {
          std::string got = cfg.Root();
          if (got != a && got != b) bad.fetch_add(1);
        }
      });
    }
    threads.emplace_back([&] {
      // Even steps store b and odd ones a. The last step is n = 4999, which is odd, so the root
      // must end as a.
      for (int n = 0; n < 5000; ++n) cfg.SetRoot(n % 2 == 0 ? b : a);
    });
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cfg.Root(), a);
}

}  // namespace
}  // namespace moxel::config
