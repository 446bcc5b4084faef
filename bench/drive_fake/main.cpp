// A stand-alone fake Drive for benchmarks, every request delayed. By default one folder of many
// files spread over three years of creation times; with --tree-folders a generated tree (names
// with accents, decomposed forms and disc numbers) plus, with --big-folder, one folder of that many
// files under its root.
//
// Prints "<web> <download> <api> <folder id> <key>" on one line (in tree mode the root, then the
// big folder's id as a sixth field, "-" without one), then serves until its standard input closes.
// A line "count" on standard input is answered with the number of requests served so far.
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
  int tree_folders = 0, depth = 4, big_folder = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--files=")) files = std::atoi(a.c_str() + 8);
    if (a.starts_with("--latency-ms=")) latency_ms = std::atoi(a.c_str() + 13);
    if (a.starts_with("--seed=")) seed = std::strtoull(a.c_str() + 7, nullptr, 10);
    if (a.starts_with("--tree-folders=")) tree_folders = std::atoi(a.c_str() + 15);
    if (a.starts_with("--depth=")) depth = std::atoi(a.c_str() + 8);
    if (a.starts_with("--big-folder=")) big_folder = std::atoi(a.c_str() + 13);
  }
  moxel::testing::DriveTree tree;
  std::string root, big = "-";
  constexpr int64_t kStartMs = 1609459200000;  // 2021-01-01
  constexpr int64_t kThreeYearsMs = int64_t{3} * 365 * 24 * 3600 * 1000;
  std::mt19937_64 rng(seed);
  // A size below 2^size_bits and a creation time within the three years.
  auto random_file = [&](std::string name, int size_bits) {
    moxel::testing::DriveFile f;
    f.name = std::move(name);
    f.size = static_cast<int64_t>(rng() % (int64_t{1} << size_bits));
    f.created_ms = kStartMs + static_cast<int64_t>(rng() % kThreeYearsMs);
    return f;
  };
  if (tree_folders > 0) {
    // The root and the big folder count among the folders, the big folder's files among the
    // files.
    const int generated = tree_folders - 1 - (big_folder > 0 ? 1 : 0);
    tree = moxel::testing::DriveTree::Generate(generated, files - big_folder, depth, seed);
    root = tree.IdOf("Gerada");
    if (big_folder > 0) {
      big = tree.AddFolder(root, "Grande");
      for (int i = 0; i < big_folder; ++i) {
        tree.AddFile(big, random_file("Grande " + std::to_string(i) + ".zip", 30));
      }
    }
  } else {
    root = tree.AddFolder("", "Jogos");
    for (int i = 0; i < files; ++i) {
      tree.AddFile(root, random_file("jogo " + std::to_string(i) + ".iso", 32));
    }
  }
  moxel::testing::FakeDrive fake(std::move(tree), "bench-key");
  fake.SetLatency(std::chrono::milliseconds(latency_ms));
  auto e = fake.Endpoints();
  std::printf("%s %s %s %s bench-key", e.web.c_str(), e.download.c_str(), e.api.c_str(),
              root.c_str());
  if (tree_folders > 0) std::printf(" %s", big.c_str());
  std::printf("\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") {
      std::printf("%d\n", fake.Count(""));
      std::fflush(stdout);
    }
  }
  return 0;
}
