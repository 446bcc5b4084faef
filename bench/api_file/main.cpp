// A finished download served by the real HTTP API, for bench/api_file/run: the whole API and
// queue manager over a SQLite file in a temporary folder (testing::ApiHarness), one completed row
// whose file is `--size-mib` MiB of random bytes in the library. Prints the file route's URL,
// the file's path and this process's id, then serves until SIGINT or SIGTERM.
//
//   bench_api_file [--size-mib N]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/guards.h"
#include "testing/api_harness.h"

namespace {

constexpr int64_t kDefaultMiB = 1024;
// Far above what the range requests send in one window.
constexpr int kBenchRateLimit = 1'000'000'000;

bool WriteRandom(const std::string& path, int64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block((size_t{1} << 20) / sizeof(uint64_t));
  for (int64_t i = 0; i < mib && out; ++i) {
    for (uint64_t& word : block) word = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
  return static_cast<bool>(out);
}

int Run(int64_t mib) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  moxel::testing::ApiHarnessOptions options;
  options.api.limiter = std::make_shared<moxel::api::RateLimiter>(kBenchRateLimit);
  auto started = moxel::testing::ApiHarness::Start(std::move(options));
  if (!started) {
    fmt::print(stderr, "api_file: {}\n", started.error().Text());
    return 2;
  }
  moxel::testing::ApiHarness& h = **started;
  const std::string file = h.Config().Root() + "/bench.bin";
  if (!WriteRandom(file, mib)) {
    fmt::print(stderr, "api_file: cannot write {}\n", file);
    return 2;
  }
  auto row = h.Db().CreateDownload("https://files.example.org/bench.bin", "http", "");
  if (!row || !h.Db().Exec("UPDATE downloads SET status = 'completed', dest_path = ?, "
                           "filename = 'bench.bin' WHERE id = ?",
                           {file, row->ID})) {
    fmt::print(stderr, "api_file: cannot seed the download row\n");
    return 2;
  }
  fmt::print("URL http://127.0.0.1:{}/api/downloads/{}/arquivo\nFILE {}\nPID {}\n", h.Port(),
             row->ID, file, getpid());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Run(kDefaultMiB);
  if (args.size() == 2 && args[0] == "--size-mib" && std::atoll(args[1].c_str()) > 0) {
    return Run(std::atoll(args[1].c_str()));
  }
  fmt::print(stderr, "usage: bench_api_file [--size-mib N]\n");
  return 2;
}
