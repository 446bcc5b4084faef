#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace moxel::config {
namespace fs = std::filesystem;

namespace {

// One lock for the root of every Config value: the root is a process-wide
// setting, and copies of the record must not disagree about who guards it.
std::shared_mutex& RootMutex() {
  static std::shared_mutex mu;
  return mu;
}

// An unset variable and an empty one mean the same: "use the default".
std::string EnvText(const char* name, std::string def) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return def;
  return value;
}

std::string Join(const std::string& base, std::initializer_list<const char*> parts) {
  fs::path out(base);
  for (const char* part : parts) out /= part;
  return out.lexically_normal().string();
}

// Redundant separators, "." and ".." resolved, and no trailing slash, so two
// spellings of one folder compare equal.
std::string Clean(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The data folder holds the database, engine sessions with cookies and the log,
// so it is private; its missing parents are ordinary folders. An existing data
// folder is left with the mode its owner gave it.
void MakeDataDir(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  fs::path folder(dir);
  if (fs::path parent = folder.parent_path(); !parent.empty()) {
    if (!MakeDirs(parent, 0755)) return;
  }
  (void)MakeDirs(folder, 0700);
}

// A line plus its line end must fit in this many bytes; a longer line ends the
// reading, so a runaway file cannot make us buffer it whole.
constexpr size_t kMaxLine = 64 * 1024;

// Next line without its "\n". False at the end of the input or on an over-long line.
bool ReadLine(std::streambuf& in, std::string& line) {
  using Traits = std::streambuf::traits_type;
  line.clear();
  for (;;) {
    int ch = in.sbumpc();
    if (Traits::eq_int_type(ch, Traits::eof())) return !line.empty();
    if (ch == '\n') return true;
    if (line.size() + 1 >= kMaxLine) return false;
    line.push_back(Traits::to_char_type(ch));
  }
}

}  // namespace

std::string Config::Root() const {
  std::shared_lock lock(RootMutex());
  return VevedEruvuRoot;
}

void Config::SetRoot(std::string path) {
  std::unique_lock lock(RootMutex());
  VevedEruvuRoot = std::move(path);
}

bool Config::FetchBoxartOn() const {
  std::shared_lock lock(RootMutex());
  return FetchBoxart;
}

void Config::SetFetchBoxart(bool on) {
  std::unique_lock lock(RootMutex());
  FetchBoxart = on;
}

namespace detail {

int64_t envInt(const std::string& name, int64_t def) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return def;
  std::string_view text(raw);
  // One optional sign, then digits only. from_chars takes "-" but not "+".
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return def;
  if (text.starts_with('+')) text.remove_prefix(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return def;
  return value;
}

bool envBool(const std::string& name, bool def) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return def;
  std::string_view text(raw);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return def;
}

std::string xdgDownloads(const std::string& home) {
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR")) {
    std::string_view trimmed = TrimAscii(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string config_home = EnvText("XDG_CONFIG_HOME", Join(home, {".config"}));
  std::ifstream file(fs::path(config_home) / "user-dirs.dirs", std::ios::binary);
  if (!file.is_open()) return "";

  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::string line;
  while (ReadLine(*file.rdbuf(), line)) {
    std::string_view entry = TrimAscii(line);
    if (!entry.starts_with(kKey)) continue;
    // The first assignment decides, even when it turns out unusable.
    std::string_view quoted = entry.substr(kKey.size());
    while (quoted.starts_with('"')) quoted.remove_prefix(1);
    while (quoted.ends_with('"')) quoted.remove_suffix(1);
    std::string value(quoted);
    if (size_t at = value.find("$HOME"); at != std::string::npos) value.replace(at, 5, home);
    if (value.empty() || value.front() != '/') return "";
    std::string cleaned = Clean(value);
    // Downloads straight into the home folder would scatter files over it.
    if (cleaned == Clean(home)) return "";
    return cleaned;
  }
  return "";
}

std::string loadOrGenerateSecret(const fs::path& path) {
  // Kept byte for byte: aria2c was started with exactly this text before.
  if (auto stored = ReadFile(path); stored && !stored->empty()) return *stored;
  std::string secret = RandomHex(16);
  // Written atomically with its own mode, so an older empty file's mode (e.g.
  // 0644) never carries over. A failed write only costs a new secret next start.
  AtomicWriteOptions options;
  options.mode = 0600;
  (void)WriteFileAtomic(path, secret, options);
  return secret;
}

DefaultDirs defaultDirs(const std::string& home) {
  return DefaultDirs{
      .data = Join(home, {".local", "share", "quorlin"}),
      .cache = Join(home, {".cache", "quorlin"}),
      .config = Join(home, {".config", "quorlin"}),
  };
}

}  // namespace detail

Config Load() {
  // Without a home the defaults fall back to paths relative to the working folder.
  std::string home = EnvText("HOME", "");
  detail::DefaultDirs defaults = detail::defaultDirs(home);

  Config c;
  c.DataDir = EnvText("QUORLIN_DATA_DIR", defaults.data);
  c.CacheDir = EnvText("QUORLIN_CACHE_DIR", defaults.cache);
  c.ConfigDir = EnvText("QUORLIN_CONFIG_DIR", defaults.config);
  c.TempDir = EnvText("QUORLIN_TEMP_DIR", Join(c.DataDir, {"tmp"}));

  // Failures are left to surface in the operations that use these folders.
  MakeDataDir(c.DataDir);
  (void)MakeDirs(c.CacheDir, 0755);
  (void)MakeDirs(c.ConfigDir, 0755);
  (void)MakeDirs(c.TempDir, 0755);

  c.Aria2RPCSecret = detail::loadOrGenerateSecret(fs::path(c.ConfigDir) / "aria2.secret");

  c.BindAddr = EnvText("QUORLIN_BIND", "127.0.0.1");
  c.Port = detail::envInt("QUORLIN_PORT", 7777);
  c.VevedEruvuRoot = EnvText("QUORLIN_ROOT", Join(home, {"VevedEruvu"}));
  c.Aria2RPCPort = detail::envInt("QUORLIN_ARIA2_PORT", 6800);
  c.MaxConcurrent = detail::envInt("QUORLIN_MAX_CONCURRENT", 3);
  // A limit below one would keep every job queued for ever without a word.
  if (c.MaxConcurrent < 1) c.MaxConcurrent = 1;
  c.FetchBoxart = detail::envBool("QUORLIN_FETCH_BOXART", true);
  c.WishlistXLSX = EnvText("QUORLIN_WISHLIST_XLSX", "");
  c.Engine = EnvText("QUORLIN_ENGINE", "native");
  c.GamesDir = EnvText("QUORLIN_GAMES_DIR", "");
  c.Biblioteca = detail::envBool("QUORLIN_BIBLIOTECA", false);
  c.RaizAntiga = EnvText("QUORLIN_LEGACY_ROOT", "");

  struct stat st {};
  c.InstalacaoAntiga = ::stat((fs::path(c.DataDir) / "quorlin.db").c_str(), &st) == 0;

  // An older installation that names its own root moves to that root, so the
  // configured one would only be an empty stray folder.
  if (!(c.InstalacaoAntiga && !c.RaizAntiga.empty())) (void)MakeDirs(c.VevedEruvuRoot, 0755);
  return c;
}

bool DirWritable(const std::string& path) {
  if (TrimAscii(path).empty()) return false;
  if (!MakeDirs(path, 0755)) return false;
  // O_EXCL makes the probe ours alone; a name clash just draws another suffix.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path probe = fs::path(path) / (".moxel-teste-" + RandomHex(8));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }
  return false;
}

std::string PastaDownloads() {
  std::string home = EnvText("HOME", "");
  std::string xdg = detail::xdgDownloads(home);
  if (!xdg.empty()) return xdg;
  return Join(home, {"Downloads"});
}

}  // namespace moxel::config
