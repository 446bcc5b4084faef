// The process configuration: read once from the environment at start, with the
// working folders and the aria2c RPC secret made ready. Only the library root and
// the box-art switch change while the system runs, so only they sit behind a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace moxel::config {

// Built once and then shared by reference: a copy reads VevedEruvuRoot without
// the root lock, so copies are made only before anyone may call SetRoot.
struct Config {
  std::string BindAddr;
  int64_t Port = 0;
  // Read through Root() and replaced through SetRoot() only, once the record is shared.
  std::string VevedEruvuRoot;
  int64_t Aria2RPCPort = 0;
  std::string Aria2RPCSecret;
  int64_t MaxConcurrent = 0;
  // Read through FetchBoxartOn() and replaced through SetFetchBoxart() only, once shared.
  bool FetchBoxart = false;
  std::string DataDir;
  std::string CacheDir;
  std::string ConfigDir;
  std::string TempDir;
  std::string WishlistXLSX;
  std::string Engine;
  std::string GamesDir;
  bool Biblioteca = false;
  // "quorlin.db" was already in DataDir when Load ran.
  bool InstalacaoAntiga = false;
  std::string RaizAntiga;

  // The current library root, under the process-wide root lock (shared).
  std::string Root() const;
  // Replaces the library root under the process-wide root lock (exclusive).
  void SetRoot(std::string path);
  // Whether finished games get box art, under the same lock.
  bool FetchBoxartOn() const;
  void SetFetchBoxart(bool on);
};

// Builds the record from the environment, creates the working folders and the
// library root, and loads or makes the RPC secret. Never fails: a folder that
// cannot be made shows up later in the operation that needs it.
Config Load();

// Whether `path` can be created (with its missing parents) and written: a probe
// file is made in it and removed again.
bool DirWritable(const std::string& path);

// The user's download folder: the XDG one when set and usable, else
// home joined with "Downloads".
std::string PastaDownloads();

// Exposed for tests; callers use the functions above.
namespace detail {

// The variable as a decimal integer with an optional sign; `def` when unset,
// empty, malformed or out of range.
int64_t envInt(const std::string& name, int64_t def);
// The variable as a flag ("1", "t", "true", "0", "f", "false" and their
// capitalised forms); `def` for anything else.
bool envBool(const std::string& name, bool def);
// The download folder named by XDG_DOWNLOAD_DIR or by "user-dirs.dirs";
// empty when neither names a usable one.
std::string xdgDownloads(const std::string& home);
// The secret stored at `path`, or a fresh one written there (0600) when the
// file is missing, unreadable or empty.
std::string loadOrGenerateSecret(const std::filesystem::path& path);

struct DefaultDirs {
  std::string data;
  std::string cache;
  std::string config;
};
DefaultDirs defaultDirs(const std::string& home);

}  // namespace detail
}  // namespace moxel::config
