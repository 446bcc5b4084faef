/*
 * Brings up the aria2c RPC engine for an Instance, either by adopting one that already answers on
 * the configured port or by spawning a new one. StartAria2 builds the client first, then checks
 * who holds the port, probes it, and only then finds the program, writes the conf and starts the
 * child. Client and child take port and secret from the same config, so both sides agree; the
 * child gets the secret through the conf file. Each failure path calls CloseEarly before it
 * returns.
 */
#include "app/aria2_start.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/instance.h"
#include "aria2/mixed.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "extbin/extbin.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;

// Addresses of /proc/net/tcp{,6} (hexadecimal, in the kernel's byte order) that a connection to
// 127.0.0.1 can reach.
constexpr std::array<std::string_view, 4> kReachableListeners = {
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
};

constexpr std::string_view kTcpListen = "0A";

// Only the two ends are checked for blanks, so "a b" passes while " x" does not. The empty test
// comes first because front() and back() need at least one character.
bool SecretFitsConf(std::string_view secret) {
  if (!IsValidUtf8(secret)) return false;
  // The explicit length keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  if (secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
  };
  return secret.empty() || (!blank(secret.front()) && !blank(secret.back()));
}

// Looks through one kernel socket table for a matching listener under another uid. A table that
// cannot be opened yields no lines and so counts as no foreign listener.
bool ForeignListenerIn(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  // The table writes ports as four upper-case hex digits: 6811 is searched as "1A9B".
  const std::string want_port = fmt::format("{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    // The uid is the eighth column, so the seven before it are read just to reach it. A line that
    // is too short or has no number there is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (state != kTcpListen) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != want_port) continue;
    const std::string address = local.substr(0, colon);
    if (std::find(kReachableListeners.begin(), kReachableListeners.end(), address) ==
        kReachableListeners.end()) {
      continue;
    }
    // A listener of our own does not end the scan, since a later row may show the same port under
    // another uid.
    if (uid != static_cast<long>(::getuid())) return true;
  }
  return false;
}

void MakePrivate(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) ::chmod(path.c_str(), 0600);
}

}  // namespace

std::string Aria2RpcUrl(const config::Config& cfg) {
  return fmt::format("http://127.0.0.1:{}/jsonrpc", cfg.Aria2RPCPort);
}

std::vector<std::string> Aria2Args(const config::Config& cfg, const std::string& session_path,
                                   bool session_exists) {
  std::vector<std::string> args = {
      "--enable-rpc",
      "--rpc-listen-all=false",
      fmt::format("--rpc-listen-port={}", cfg.Aria2RPCPort),
      "--conf-path=" + (fs::path(cfg.DataDir) / kAria2ConfFile).string(),
      "--save-session=" + session_path,
      "--continue=true",
      fmt::format("--max-concurrent-downloads={}", cfg.MaxConcurrent),
      "--dir=" + cfg.TempDir,
      "--log-level=warn",
      "--bt-save-metadata=true",
      "--seed-time=0",
      "--file-allocation=none",
  };
  // Before the first session is saved there is no such file, and aria2c must not be told to read
  // it.
  if (session_exists) args.push_back("--input-file=" + session_path);
  return args;
}

Status WriteAria2Conf(const config::Config& cfg) {
  if (!SecretFitsConf(cfg.Aria2RPCSecret)) {
    return Fail(std::string(texts::kSegredoAria2Invalido));
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  return WriteFileAtomic(fs::path(cfg.DataDir) / kAria2ConfFile,
                         "rpc-secret=" + cfg.Aria2RPCSecret + "\n", options);
}

bool PortListenerIsForeign(int port) {
  // Both tables are needed: a socket bound to :: is listed only in tcp6, yet it can take
  // connections to 127.0.0.1.
  return ForeignListenerIn("/proc/net/tcp", port) || ForeignListenerIn("/proc/net/tcp6", port);
}

Result<SpawnedChild> StartAria2Process(const config::Config& cfg, const std::string& program) {
  // Comes before the spawn because --conf-path makes the child read this file as it starts. If the
  // write fails, nothing is started.
  if (auto written = WriteAria2Conf(cfg); !written) return std::unexpected(written.error());
  const fs::path session = fs::path(cfg.DataDir) / kAria2SessionFile;
  std::error_code ec;
  // With the error_code overload a failed check counts as no session instead of throwing.
  const bool session_exists = fs::exists(session, ec);
  // The session holds every unfinished job's headers, cookies among them.
  MakePrivate(session);
  auto child = SpawnDaemon(program, Aria2Args(cfg, session.string(), session_exists));
  if (!child) return FailWrap(child, "exec aria2c");
  return child;
}

Status Instance::StartAria2(const Aria2Timing& timing) {
  const int port = static_cast<int>(cfg_.Aria2RPCPort);
  aria2::ClientOptions client_options;
  client_options.rpc_url = Aria2RpcUrl(cfg_);
  client_options.secret = cfg_.Aria2RPCSecret;
  client_options.session_file = (fs::path(cfg_.DataDir) / kAria2SessionFile).string();
  aria2_ = std::make_unique<aria2::Client>(std::move(client_options));
  in_use_ = aria2_.get();

  // Has to precede the first Ping, as the client already holds the secret.
  if (PortListenerIsForeign(port)) {
    MOXEL_LOG("aria2 rpc port {} belongs to another user; not probing", port);
    CloseEarly();
    return Fail(fmt::format(texts::kAria2PortaDeOutro, port));
  }
  // An answer means an engine is already running; this return leaves aria2_proc_ unassigned, as no
  // child was started.
  if (aria2_->Ping(Context::WithTimeout(ctx_, timing.choice_probe))) {
    MOXEL_LOG("connected to existing aria2 instance");
    return {};
  }

  MOXEL_LOG("aria2 not running, starting subprocess...");
  auto program = extbin::Find({"aria2c"});
  if (!program) {
    CloseEarly();
    return Fail(
        WrapText(program.error(), fmt::format(texts::kAria2NaoEncontrado, program.error().Text())));
  }
  MOXEL_LOG("aria2c: {}", *program);
  auto child = StartAria2Process(cfg_, *program);
  if (!child) {
    CloseEarly();
    return FailWrap(child, texts::kIniciarAria2);
  }
  aria2_proc_ = aria2::Supervise(*child, log_.fd);

  std::string why;
  // Every round looks for an ended child before it probes. why keeps the latest reason, so the
  // final message carries either the exit status (-1 when none is known) or the error of the last
  // probe.
  for (int round = 0; round < timing.rounds; ++round) {
    // A child that ended (a taken port ends it at once) will never answer.
    if (aria2_proc_->Exited(std::chrono::milliseconds(0)) || aria2_proc_->Exited(timing.interval)) {
      why = fmt::format(texts::kAria2Terminou, aria2_proc_->ExitStatus().value_or(-1));
      break;
    }
    auto probe = aria2_->Ping(Context::WithTimeout(ctx_, timing.probe));
    if (probe) {
      MOXEL_LOG("aria2 subprocess ready");
      return {};
    }
    why = probe.error().Text();
  }
  (void)aria2_proc_->Stop(*aria2_, std::chrono::seconds(2));
  // aria2c writes the --save-session file as it exits, possibly creating it, so the mode is set
  // again after Stop.
  MakePrivate(fs::path(cfg_.DataDir) / kAria2SessionFile);
  CloseEarly();
  return Fail(fmt::format(texts::kAria2NaoRespondeu, port, why));
}

}  // namespace moxel::app
