// Lists one web directory with the shipped lister and guard, and prints the item count, whether
// the listing was truncated, how many folders it skipped and the wall time. Driven by
// bench/webdir_list/run, which times wget on the same tree.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "resolver/guard.h"
#include "resolver/webdir_list.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webdir_list_bench <folder address>\n");
    return 2;
  }
  const moxel::resolver::WebDirLister lister{moxel::resolver::AddressGuard()};
  const auto start = std::chrono::steady_clock::now();
  auto listed = lister.ListWebDir(moxel::Context::Background(), argv[1]);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  if (!listed) {
    std::fprintf(stderr, "webdir_list_bench: %s\n", listed.error().Text().c_str());
    return 1;
  }
  std::printf("items=%zu truncated=%d skipped=%zu seconds=%.3f\n", listed->Items.size(),
              listed->Truncated ? 1 : 0, listed->Skipped.size(), elapsed.count());
  return 0;
}
