#include "moxelstation/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "biblioteca/biblioteca.h"
#include "extbin/extbin.h"

extern char** environ;

namespace moxel::moxelstation {
namespace {

constexpr std::string_view kChaveIndice = "moxel-station";

// Both languages share one page for now; the table keeps room for a page per
// language without touching the lookup.
constexpr std::string_view kPagina = "https://moxelstation.app/";
constexpr std::pair<std::string_view, std::string_view> kPaginas[] = {
    {"pt", kPagina},
    {"en", kPagina},
};

std::optional<std::string> AcharLauncher() {
  auto indice = biblioteca::Ler();
  if (!indice) return std::nullopt;
  auto it = indice->Apps.find(std::string(kChaveIndice));
  if (it == indice->Apps.end() || it->second.Exe.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(it->second.Exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return it->second.Exe;
}

// The spawn set-up that must not depend on this process's state: standard
// streams on /dev/null (a GUI program must not write into our log or a pipe
// that dies with us), no inherited descriptors, default signal handling (an
// ignored SIGPIPE would otherwise survive the exec) and an empty signal mask.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    actions_ready_ = true;
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    attr_ready_ = true;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) ::posix_spawnattr_destroy(&attr_);
  }

  // Returns 0 or the error number of the step that failed.
  int Prepare(const std::string& dir) {
    if (!ok_) return ENOMEM;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0)) {
        return rc;
      }
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())) return rc;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

}  // namespace

std::string URL(std::string_view idioma) {
  std::string chave = ToLower(TrimSpace(idioma));
  if (chave.size() >= 3) chave.resize(2);
  for (const auto& [lingua, pagina] : kPaginas) {
    if (lingua == chave) return std::string(pagina);
  }
  return std::string(kPaginas[0].second);
}

bool Instalado() { return AcharLauncher().has_value(); }

bool Abrir() {
  std::optional<std::string> exe = AcharLauncher();
  if (!exe) return false;
  // The index is shared with other programs, so what it names is vetted like
  // any program we did not ship before it is started.
  auto vetted = extbin::CheckLaunchable(*exe);
  if (!vetted) {
    MOXEL_LOG("moxelstation: {}", vetted.error().Text());
    return false;
  }
  const std::string path = *vetted;
  const std::string dir = std::filesystem::path(path).parent_path().string();

  // Everything the child needs is built before fork: after it only
  // async-signal-safe work is allowed in a threaded process.
  SpawnSetup setup;
  if (int rc = setup.Prepare(dir)) {
    MOXEL_LOG("moxelstation: preparar {}: {}", path, std::strerror(rc));
    return false;
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  char** envp = environ;

  // The intermediate child gives the launcher a session of its own and exits
  // at once, so init adopts the launcher: we keep no hold on it, it outlives
  // us, and it never becomes our zombie.
  pid_t child = ::fork();
  if (child < 0) {
    MOXEL_LOG("moxelstation: fork: {}", std::strerror(errno));
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t launcher = 0;
    int rc = ::posix_spawn(&launcher, path.c_str(), setup.actions(), setup.attr(), argv, envp);
    // The error number is the exit status, so the parent can name the cause.
    ::_exit(rc > 0 && rc < 256 ? rc : (rc == 0 ? 0 : 1));
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    MOXEL_LOG("moxelstation: waitpid: {}", std::strerror(errno));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    MOXEL_LOG("moxelstation: iniciar {}: {}", path,
              code != 0 ? std::strerror(code) : "processo intermediário terminou por sinal");
    return false;
  }
  return true;
}

}  // namespace moxel::moxelstation
