// mp4join_bench VIDEO AUDIO OUT: one join through the product's joiner, for bench/mp4/run.
#include <cstdio>

#include "base/context.h"
#include "mp4mux/mp4mux.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mp4join_bench VIDEO AUDIO OUT\n");
    return 2;
  }
  auto joined = moxel::mp4mux::Juntar(moxel::Context::Background(), argv[1], argv[2], argv[3]);
  if (!joined) {
    std::fprintf(stderr, "mp4join_bench: %s\n", joined.error().Text().c_str());
    return 1;
  }
  return 0;
}
