#include "testing/system_tools.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"

namespace moxel::testing {

namespace fs = std::filesystem;

namespace {

bool IsExecutable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A process's stat line, empty once it is gone. Read with plain read(2): a stream reading a file of
// a process that ends under it throws (ESRCH), whatever its exception mask.
std::string ProcStat(const fs::path& path) { return ReadFile(path).value_or(std::string()); }

// The parent of each process now running, from /proc/<pid>/stat ("pid (comm) state ppid …";
// comm may hold spaces and parentheses, so the fields are read after the last ')').
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  // Processes come and go during the walk: the iterator advances with an error code, so that a
  // failing step ends the walk instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcStat(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::vector<pid_t> TreeOf(pid_t root) {
  const auto children = ChildrenByParent();
  std::vector<pid_t> tree{root};
  std::set<pid_t> seen{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) tree.push_back(it->second);
    }
  }
  return tree;
}

// A zombie counts as gone: it runs nothing, and only its parent can reap it.
bool Alive(pid_t pid) {
  const std::string stat = ProcStat(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Reaps the process when it is our child and has ended; true when it is gone either way.
bool ReapedOrGone(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r < 0 && errno == ECHILD) return !Alive(pid);
  return false;
}

bool WaitAllGone(pid_t root, const std::vector<pid_t>& tree, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool any = !ReapedOrGone(root);
    for (pid_t p : tree) {
      if (p != root && Alive(p)) any = true;
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<fs::path> FindTool(std::string_view name, std::string_view package) {
  const fs::path as_given(name);
  if (as_given.has_parent_path()) {
    if (IsExecutable(as_given)) return as_given;
  } else {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
      std::istringstream in(path);
      for (std::string dir; std::getline(in, dir, ':');) {
        if (!dir.empty()) dirs.push_back(dir);
      }
    }
    for (const char* sbin : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.emplace_back(sbin);
    for (const std::string& dir : dirs) {
      if (IsExecutable(fs::path(dir) / name)) return fs::path(dir) / name;
    }
  }
  return Fail(fmt::format("{} not found: install the Debian package {}", name, package));
}

Error Unavailable(std::string_view require_var, std::string text) {
  const char* required = std::getenv(std::string(require_var).c_str());
  if (required != nullptr && std::string_view(required) == "1") {
    return Error(fmt::format("{} ({} is set)", text, require_var));
  }
  return Error(kUnavailable, std::move(text));
}

bool IsRoot() { return ::geteuid() == 0; }

Status SignalTree(pid_t pid, int sig) {
  if (pid <= 0) return Fail(fmt::format("signal tree: bad pid {}", pid));
  // The root first, so a process being stopped cannot start new children after the walk.
  if (::kill(pid, sig) != 0) {
    return Fail(fmt::format("signal {} to {}: {}", sig, pid, std::strerror(errno)));
  }
  for (pid_t p : TreeOf(pid)) {
    if (p != pid) ::kill(p, sig);
  }
  return {};
}

Status StopTree(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return Fail(fmt::format("stop tree: bad pid {}", pid));
  const std::vector<pid_t> tree = TreeOf(pid);
  for (pid_t p : tree) {
    ::kill(p, SIGCONT);
    ::kill(p, SIGTERM);
  }
  if (WaitAllGone(pid, tree, limit)) return {};
  // Children may have started more children since the walk.
  std::vector<pid_t> now = TreeOf(pid);
  now.insert(now.end(), tree.begin(), tree.end());
  for (pid_t p : now) {
    if (p == pid || Alive(p)) ::kill(p, SIGKILL);
  }
  if (WaitAllGone(pid, now, std::chrono::seconds(5))) return {};
  return Fail(fmt::format("process {} or a descendant is still alive after SIGKILL", pid));
}

}  // namespace moxel::testing
