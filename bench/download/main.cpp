// Drives the built-in download engine for bench/download/run, through the same aria2::Engine
// calls the queue makes, so what is timed is what a user gets.
//
//   nativedl_bench download URL [--connections N] [--dest DIR] [--out NAME]
//     One job, polled until it ends. Exit 0 when it completed, 1 when it failed, 2 on bad use.
//   nativedl_bench idle --jobs N [--dir DIR] [--url-base URL]
//     N paused jobs, each with "dir", "out" and a 200-byte Cookie "header"; after one session
//     save, prints "jobs=N rss_kib=R threads=T engine_threads=E" (E: threads the engine added).
//   nativedl_bench seed DATA [--torrent FILE.torrent]
//     Seeds one file on 127.0.0.1 (making its .torrent first when missing) with a tracker that
//     names only the seeder; prints "peer=… tracker=…" and runs until SIGTERM.
//   nativedl_bench torrent FILE.torrent --peer 127.0.0.1:PORT [--dest DIR]
//                  [--library-disk-defaults 1]
//     One torrent job of the engine, fetched from that peer. Exit 0 when it completed.
//
// An smb:// URL is copied through the share client with the shipped address guard, as a guest
// (no credentials file, so the keyring is never asked).
//
// The engine's shipped address policy refuses loopback, which is right for the program and
// wrong for a benchmark served by a local nginx: this program allows 127.0.0.1 and nothing else.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http/ip.h"
#include "base/json.h"
#include "base/random.h"
#include "follow.h"
#include "nativedl/engine.h"
#include "secretstore/libsecret_store.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"
#include "torrent.h"

namespace {

using namespace moxel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: nativedl_bench download URL [--connections N] [--dest DIR] [--out NAME]\n"
    "       nativedl_bench idle --jobs N [--dir DIR] [--url-base URL]\n"
    "       nativedl_bench seed DATA [--torrent FILE.torrent]\n"
    "       nativedl_bench torrent FILE.torrent --peer 127.0.0.1:PORT [--dest DIR]\n"
    "                      [--library-disk-defaults 1]\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "nativedl_bench: %s\n%.*s", problem.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  std::exit(2);
}

nativedl::AddressPolicy LoopbackOnly() {
  const http::IpAddress allowed = http::IpAddress::V4({127, 0, 0, 1});
  return [allowed](const http::IpAddress& address) -> Status {
    if (address.Unmap() == allowed) return {};
    return Fail(fmt::format("nativedl_bench: only 127.0.0.1 is allowed, not {}",
                            address.Unmap().ToString()));
  };
}

// "--name value" pairs after the positional arguments.
std::map<std::string, std::string> ParseFlags(int argc, char** argv, int first) {
  std::map<std::string, std::string> flags;
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) Usage(fmt::format("bad argument {}", name));
    flags[name.substr(2)] = argv[i + 1];
  }
  return flags;
}

std::string FlagOr(const std::map<std::string, std::string>& flags, const std::string& name,
                   std::string fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? std::move(fallback) : it->second;
}

int IntFlag(const std::map<std::string, std::string>& flags, const std::string& name,
            int fallback) {
  auto it = flags.find(name);
  if (it == flags.end()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  if (end == it->second.c_str() || *end != '\0' || value < 0 || value > 100000) {
    Usage(fmt::format("--{} wants a count, not {}", name, it->second));
  }
  return static_cast<int>(value);
}

// A field of /proc/self/status ("VmRSS", "Threads"), as its first number.
std::optional<long long> ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atoll(line.c_str() + key.size() + 1);
    }
  }
  return std::nullopt;
}

int Download(const std::string& url, const std::map<std::string, std::string>& flags) {
  nativedl::Options opts;
  opts.Dir = FlagOr(flags, "dest", ".");
  opts.MaxConcurrent = 1;
  opts.MaxConnections = IntFlag(flags, "connections", 4);
  if (opts.MaxConnections < 1) Usage("--connections must be at least 1");
  opts.Transport.address_policy = LoopbackOnly();
  secretstore::LibsecretStore store(secretstore::kSmbSchema);
  smbfs::Credentials credentials(store);
  opts.Smb = std::make_shared<smbfs::Client>(
      smbfs::ClientOptions{.guard = resolver::AddressGuard(), .credentials = credentials});
  auto engine = nativedl::Engine::New(std::move(opts));
  if (!engine) {
    std::fprintf(stderr, "nativedl_bench: %s\n", engine.error().Text().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  aria2::OptionMap job_opts;
  if (auto it = flags.find("out"); it != flags.end())
    job_opts[std::string(aria2::kOptOut)] = it->second;
  auto gid = (*engine)->AddURI(ctx, url, job_opts);
  if (!gid) {
    std::fprintf(stderr, "nativedl_bench: %s\n", gid.error().Text().c_str());
    return 1;
  }
  // /usr/bin/time measures the whole process, so a slow poll would be charged to the engine;
  // one TellStatus is a lock and a copy, cheap enough to ask every few milliseconds.
  return bench::FollowToEnd(**engine, *gid, std::chrono::milliseconds(2));
}

// True once the session file holds exactly `jobs` jobs, i.e. a save after the last AddURI.
bool SessionHolds(const fs::path& session, int jobs) {
  auto text = ReadFile(session);
  if (!text) return false;
  auto doc = ParseJson(*text);
  if (!doc) return false;
  const Json* list = Field(*doc, "jobs");
  const size_t held = list != nullptr && list->is_array() ? list->size() : 0;
  return held == static_cast<size_t>(jobs);
}

int Idle(const std::map<std::string, std::string>& flags) {
  const int jobs = IntFlag(flags, "jobs", 100);
  const std::string url_base = FlagOr(flags, "url-base", "http://127.0.0.1:9/idle/");
  fs::path dir;
  bool own_dir = false;
  if (auto it = flags.find("dir"); it != flags.end()) {
    dir = it->second;
    if (Status made = MakeDirs(dir, 0700); !made) {
      std::fprintf(stderr, "nativedl_bench: %s\n", made.error().Text().c_str());
      return 1;
    }
  } else {
    std::string pattern = (fs::temp_directory_path() / "nativedl-idle-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("nativedl_bench: mkdtemp");
      return 1;
    }
    dir = pattern;
    own_dir = true;
  }
  const fs::path session = dir / "session.json";
  std::error_code ignored;
  fs::remove(session, ignored);

  const std::optional<long long> threads_before = ProcStatus("Threads");
  nativedl::Options opts;
  opts.Dir = dir.string();
  opts.SessionFile = session.string();
  opts.Transport.address_policy = LoopbackOnly();
  auto engine = nativedl::Engine::New(std::move(opts));
  if (!engine) {
    std::fprintf(stderr, "nativedl_bench: %s\n", engine.error().Text().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  for (int i = 0; i < jobs; ++i) {
    const std::string name = fmt::format("file-{:03}.bin", i);
    // "session=" and 192 hex digits: a 200-byte value, like a real site's session cookie.
    const aria2::OptionMap job_opts{
        {std::string(aria2::kOptDir), (dir / "files").string()},
        {std::string(aria2::kOptOut), name},
        {std::string(aria2::kOptPause), std::string(aria2::kOptTrue)},
        {std::string(aria2::kOptHeader), "Cookie: session=" + RandomHex(96)},
    };
    if (auto gid = (*engine)->AddURI(ctx, url_base + name, job_opts); !gid) {
      std::fprintf(stderr, "nativedl_bench: %s\n", gid.error().Text().c_str());
      return 1;
    }
  }
  // The scheduler saves every few seconds; the footprint that counts is the one after a save,
  // when the session text has been built and dropped at least once.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!SessionHolds(session, jobs)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "nativedl_bench: no session save with %d jobs within 30 s\n", jobs);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::optional<long long> rss = ProcStatus("VmRSS");
  const std::optional<long long> threads = ProcStatus("Threads");
  if (!rss || !threads || !threads_before) {
    std::fprintf(stderr, "nativedl_bench: cannot read /proc/self/status\n");
    return 1;
  }
  std::printf("jobs=%d rss_kib=%lld threads=%lld engine_threads=%lld\n", jobs, *rss, *threads,
              *threads - *threads_before);
  std::fflush(stdout);
  const Status closed = (*engine)->Close();
  engine->reset();
  if (own_dir) fs::remove_all(dir, ignored);
  if (!closed) {
    std::fprintf(stderr, "nativedl_bench: close: %s\n", closed.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  const std::string command = argv[1];
  if (command == "download") {
    if (argc < 3 || std::string_view(argv[2]).starts_with("--")) Usage("download needs a URL");
    return Download(argv[2], ParseFlags(argc, argv, 3));
  }
  if (command == "idle") return Idle(ParseFlags(argc, argv, 2));
  if (command == "seed" || command == "torrent") {
    if (argc < 3 || std::string_view(argv[2]).starts_with("--")) Usage(command + " needs a file");
    const auto flags = ParseFlags(argc, argv, 3);
    return command == "seed" ? bench::Seed(argv[2], flags) : bench::Torrent(argv[2], flags);
  }
  Usage(fmt::format("unknown command {}", command));
}
