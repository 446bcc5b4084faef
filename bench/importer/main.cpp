// importer_bench copy SRC DST: one verified copy (CopyAtomic with its fsyncs), printing the
// manifest's kind, file count and bytes, so bench/importer/run can time it.
#include <cstdio>
#include <string_view>

#include "importer/copy.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "copy") {
    std::fprintf(stderr, "usage: importer_bench copy SRC DST\n");
    return 2;
  }
  auto m = moxel::importer::CopyAtomic(argv[2], argv[3]);
  if (!m) {
    std::fprintf(stderr, "importer_bench: %s\n", m.error().Text().c_str());
    return 1;
  }
  std::printf("%s files=%lld bytes=%lld sha256=%s\n", m->Kind.c_str(),
              static_cast<long long>(m->Files), static_cast<long long>(m->TotalBytes),
              m->SHA256.c_str());
  return 0;
}
