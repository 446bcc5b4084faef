/*
 * Builds a second host on this machine: a network namespace joined to the current one by a veth
 * pair on its own /24 subnet, with nginx inside if asked for. Setup records each resource as soon
 * as it exists, so the destructor can undo a setup that stopped halfway. Programs run inside
 * through ip and timeout, and their pids sit in a list guarded by a mutex until they are stopped.
 * Requests are read back from nginx's access log, and each start first clears what dead test
 * processes left behind.
 */
#include "testing/lan_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/process.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/system_tools.h"

extern char** environ;

namespace moxel::testing {

namespace fs = std::filesystem;

namespace {

// Shared by the nginx configuration, the readiness check and Url, which must agree.
constexpr int kHttpPort = 8080;
constexpr int kFirstSubnet = 7;
// Setup names namespaces with this prefix and RemoveLeftovers finds them by it, so other
// namespaces are left alone.
constexpr std::string_view kNetnsPrefix = "mxt";

// Tells apart the hosts of one process, whose names share its pid.
std::atomic<int> next_host{0};

// A nonzero exit still comes back as a result; RunOk is the variant that turns it into an error
// with the command line and stderr.
Result<ProcessResult> Run(const std::vector<std::string>& argv) {
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  return RunProcess(ctx, ProcessOptions(argv, 1 << 20, 16 << 10));
}

Status RunOk(const std::vector<std::string>& argv) {
  auto r = Run(argv);
  if (!r) return std::unexpected(r.error());
  if (!r->Succeeded()) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    return Fail(fmt::format("{}: exit {}: {}", line, r->exit_code, r->err));
  }
  return {};
}

// True when an interface of this namespace already has an address in 10.231.n.0/24.
bool SubnetInUse(int n) {
  ifaddrs* list = nullptr;
  // When the addresses cannot be listed the subnet counts as taken, so the caller moves on instead
  // of risking a clash.
  if (::getifaddrs(&list) != 0) return true;
  bool used = false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may give an entry without an address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((addr >> 8) == ((10u << 16) | (231u << 8) | static_cast<uint32_t>(n))) used = true;
  }
  ::freeifaddrs(list);
  return used;
}

// Namespaces "mxt<pid>-<k>" whose owner process is gone: what is left in them is killed, and the
// namespace and its veth pair are deleted.
void RemoveLeftovers(const fs::path& ip_tool) {
  std::error_code ec;
  // With the error code overload, a missing folder gives an empty walk instead of an exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNetnsPrefix)) continue;
    // For "mxt1234-0" this is "1234-0": the owner's pid is 1234, and the outer interface is
    // "va1234-0".
    const std::string rest = name.substr(kNetnsPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string owner = rest.substr(0, dash);
    if (owner.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(owner));
    // Signal 0 only tests for existence. Any error but ESRCH, such as lacking permission, means
    // the owner may be alive, so its namespace stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Deleting the name does not end processes inside, and they would keep the namespace alive, so
    // they are killed first.
    if (auto pids = Run({ip_tool, "netns", "pids", name}); pids && pids->Succeeded()) {
      std::istringstream in(pids->out);
      for (pid_t p; in >> p;) ::kill(p, SIGKILL);
    }
    (void)Run({ip_tool, "link", "del", "va" + rest});
    (void)Run({ip_tool, "netns", "del", name});
  }
}

// "daemon off" keeps nginx in the foreground, so the spawned process tree can be stopped by its
// pid. The order and quoting in log_format are what Requests parses, so the two must change
// together. Doubled braces are fmt's escape for literal ones.
std::string NginxConf(const fs::path& dir, const fs::path& www, const std::string& ip) {
  return fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format moxel '$request_method $request_uri "$http_user_agent" "$http_range" $status';
  access_log {dir}/access.log moxel;
  default_type application/octet-stream;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  sendfile on;
  server {{
    listen {ip}:{port};
    root {www};
    autoindex on;
  }}
}}
)",
                     fmt::arg("dir", dir.string()), fmt::arg("www", www.string()),
                     fmt::arg("ip", ip), fmt::arg("port", kHttpPort));
}

// The text between the quotes at `pos` (nginx writes a '"' inside a value as "\x22").
std::string Quoted(std::string_view line, size_t& pos) {
  // Moves pos past the closing quote, so the next call reads the next quoted value; without a full
  // pair pos stays put. A lone "-" is how nginx logs an absent value and becomes "".
  const size_t open = line.find('"', pos);
  if (open == std::string_view::npos) return {};
  const size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  pos = close + 1;
  std::string value(line.substr(open + 1, close - open - 1));
  return value == "-" ? std::string() : value;
}

}  // namespace

Result<std::unique_ptr<LanHost>> LanHost::Start(LanHostOptions options) {
  if (!IsRoot()) {
    return Fail(Unavailable("MOXEL_REQUIRE_LAN_HOST",
                            "the LAN host needs root (network namespaces and veth links)"));
  }
  // Owned before Setup runs, so a failed setup destroys the host and removes what was already
  // made.
  std::unique_ptr<LanHost> host(new LanHost());
  if (auto st = host->Setup(options); !st) return FailWrap(st.error(), "start LAN host");
  return host;
}

Status LanHost::Setup(const LanHostOptions& options) {
  auto ip_tool = FindTool("ip", "iproute2");
  if (!ip_tool) return std::unexpected(ip_tool.error());
  auto timeout_tool = FindTool("timeout", "coreutils");
  if (!timeout_tool) return std::unexpected(timeout_tool.error());
  ip_tool_ = *ip_tool;
  timeout_tool_ = *timeout_tool;
  lifetime_ = options.lifetime;
  if (dir_.path().empty()) return Fail("no temporary folder");

  RemoveLeftovers(ip_tool_);

  // The lock file keeps two test processes from taking one subnet between the look and the
  // address; the look catches hosts made by other means.
  int subnet = -1;
  // Takes the first subnet from 7 to 254 that is both unlocked and unused.
  for (int n = kFirstSubnet; n < 255 && subnet < 0; ++n) {
    const std::string lock = fmt::format("/tmp/moxel-lan-host-10.231.{}.lock", n);
    // The lock lasts as long as the open descriptor, so it also goes away if the process dies.
    // O_CLOEXEC keeps started programs from holding it longer.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || SubnetInUse(n)) {
      ::close(fd);
      continue;
    }
    // Kept open in the member, which holds the claim until the destructor closes it.
    subnet_lock_fd_ = fd;
    subnet = n;
  }
  if (subnet < 0) return Fail("no free subnet 10.231.N.0/24");
  ip_ = fmt::format("10.231.{}.2", subnet);
  peer_ip_ = fmt::format("10.231.{}.1", subnet);

  // Process 1234 gets "1234-0" for its first host. The names must stay short, as Linux allows 15
  // characters for an interface.
  const std::string tag = fmt::format("{}-{}", ::getpid(), next_host.fetch_add(1));
  netns_ = std::string(kNetnsPrefix) + tag;
  veth_out_ = "va" + tag;
  veth_in_ = "vb" + tag;

  if (auto st = RunOk({ip_tool_, "netns", "add", netns_}); !st) return st;
  // Set only after success, so the destructor deletes nothing this host did not create.
  netns_made_ = true;
  if (auto st =
          RunOk({ip_tool_, "link", "add", veth_out_, "type", "veth", "peer", "name", veth_in_});
      !st) {
    return st;
  }
  veth_made_ = true;
  // The order matters: the inner end must be in the namespace before "-n" can address it there,
  // and moving it would drop an address set earlier. Loopback starts down in a new namespace, so
  // it is brought up too.
  const std::vector<std::vector<std::string>> steps = {
      {ip_tool_, "link", "set", veth_in_, "netns", netns_},
      {ip_tool_, "addr", "add", peer_ip_ + "/24", "dev", veth_out_},
      {ip_tool_, "link", "set", veth_out_, "up"},
      {ip_tool_, "-n", netns_, "addr", "add", ip_ + "/24", "dev", veth_in_},
      {ip_tool_, "-n", netns_, "link", "set", veth_in_, "up"},
      {ip_tool_, "-n", netns_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (auto st = RunOk(step); !st) return st;
  }

  www_ = dir_.path() / "www";
  std::error_code ec;
  fs::create_directories(www_, ec);
  fs::create_directories(dir_.path() / "tmp", ec);
  if (ec) return Fail(fmt::format("create {}: {}", www_.string(), ec.message()));
  // Without nginx the host is just the network and its folders; programs can still be started with
  // Spawn.
  if (!options.nginx) return {};

  auto nginx = FindTool("nginx", "nginx");
  if (!nginx) return std::unexpected(nginx.error());
  const fs::path conf = dir_.path() / "nginx.conf";
  WriteBytes(conf, NginxConf(dir_.path(), www_, ip_));
  WriteBytes(dir_.path() / "access.log", "");
  // "-e" names the error log on the command line, so it also applies before the configuration is
  // read.
  auto pid = Spawn({nginx->string(), "-p", dir_.path().string(), "-c", conf.string(), "-e",
                    (dir_.path() / "error.log").string()},
                   "nginx");
  if (!pid) return std::unexpected(pid.error());
  // Spawn succeeds once the ip command has started, which says nothing about nginx. Only an
  // accepted connection across the veth link shows that it serves.
  if (auto st = WaitForListener(ip_, kHttpPort, std::chrono::seconds(15)); !st) {
    return Fail(fmt::format("nginx did not start: {}; {}{}", st.error().Text(),
                            ReadBytes(dir_.path() / "nginx.log"),
                            ReadBytes(dir_.path() / "error.log")));
  }
  return {};
}

LanHost::~LanHost() {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock and stopped outside it, so the mutex is not held while processes take
    // time to end.
    pids.swap(pids_);
  }
  for (pid_t pid : pids) (void)StopTree(pid, std::chrono::seconds(5));
  // Deleting one end of a veth pair deletes the other; deleting the namespace takes what is
  // left inside.
  if (veth_made_) (void)Run({ip_tool_, "link", "del", veth_out_});
  if (netns_made_) (void)Run({ip_tool_, "netns", "del", netns_});
  // Released last, so no other process claims the subnet while its addresses still exist.
  if (subnet_lock_fd_ >= 0) ::close(subnet_lock_fd_);
}

std::string LanHost::Url(std::string_view path) const {
  return fmt::format("http://{}:{}{}", ip_, kHttpPort, path);
}

// A line such as GET /a%20b.iso "agent" "bytes=0-99" 206 gives the method, the target with its
// escapes kept, the two quoted values and the status 206. Lines without two spaces are skipped.
std::vector<LanRequest> LanHost::Requests() const {
  std::vector<LanRequest> out;
  std::istringstream in(ReadBytes(dir_.path() / "access.log"));
  for (std::string line; std::getline(in, line);) {
    LanRequest req;
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) continue;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = sp2;
    req.user_agent = Quoted(line, pos);
    req.range = Quoted(line, pos);
    // stoi skips the blank before the number; a line cut short gives status 0 instead of an
    // exception.
    try {
      req.status = std::stoi(line.substr(pos));
    } catch (const std::exception&) {
      req.status = 0;
    }
    out.push_back(std::move(req));
  }
  return out;
}

// Runs argv in the namespace under timeout, which sends TERM after the lifetime and KILL 5 seconds
// later, so a program ends even if this process never stops it. The pid returned is that of the
// command starting this chain.
Result<pid_t> LanHost::Spawn(std::vector<std::string> argv, std::string name) {
  if (argv.empty()) return Fail("spawn in LAN host: no program");
  std::vector<std::string> full = {
      ip_tool_.string(),      "netns", "exec", netns_,
      timeout_tool_.string(), "-k",    "5",    fmt::format("{}s", lifetime_.count())};
  full.insert(full.end(), argv.begin(), argv.end());
  // These pointers refer into the strings of full, which must not change until posix_spawn
  // returns.
  std::vector<char*> argv_c;
  for (std::string& a : full) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);

  const fs::path log = dir_.path() / (name + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending lets programs spawned under the same name share one log without erasing earlier
  // output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they are added, so stderr follows stdout into the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Closes every descriptor above stderr, including any opened without the close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would survive exec; resetting both lets the child react to TERM
  // normally.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_c[0], &actions, &attr, argv_c.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return Fail(fmt::format("spawn {} in LAN host: {}", argv[0], std::strerror(rc)));
  std::lock_guard lock(mu_);
  pids_.push_back(pid);
  return pid;
}

Status LanHost::Stop(pid_t pid, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return Fail(fmt::format("pid {} was not started by this LAN host", pid));
    // Forgotten before it is stopped, so the destructor does not stop it again, when the number
    // might belong to another process.
    pids_.erase(it);
  }
  return StopTree(pid, limit);
}

}  // namespace moxel::testing
