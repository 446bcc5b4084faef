// A stand-alone fake Drive for benchmarks: one folder of many files spread over three years of
// creation times, every request delayed. Prints "<web> <download> <api> <folder id> <key>" on
// one line, then serves until its standard input closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "testing/fake_drive.h"

int main(int argc, char** argv) {
  int files = 20000;
  int latency_ms = 40;
  uint64_t seed = 19;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--files=")) files = std::atoi(a.c_str() + 8);
    if (a.starts_with("--latency-ms=")) latency_ms = std::atoi(a.c_str() + 13);
    if (a.starts_with("--seed=")) seed = std::strtoull(a.c_str() + 7, nullptr, 10);
  }
  moxel::testing::DriveTree tree;
  const auto root = tree.AddFolder("", "Jogos");
  std::mt19937_64 rng(seed);
  constexpr int64_t kStartMs = 1609459200000;  // 2021-01-01
  constexpr int64_t kThreeYearsMs = int64_t{3} * 365 * 24 * 3600 * 1000;
  for (int i = 0; i < files; ++i) {
    moxel::testing::DriveFile f;
    f.name = "jogo " + std::to_string(i) + ".iso";
    f.size = static_cast<int64_t>(rng() % (int64_t{1} << 32));
    f.created_ms = kStartMs + static_cast<int64_t>(rng() % kThreeYearsMs);
    tree.AddFile(root, std::move(f));
  }
  moxel::testing::FakeDrive fake(std::move(tree), "bench-key");
  fake.SetLatency(std::chrono::milliseconds(latency_ms));
  auto e = fake.Endpoints();
  std::printf("%s %s %s %s bench-key\n", e.web.c_str(), e.download.c_str(), e.api.c_str(),
              root.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
