// Lists one big Drive folder through the API twice over: the sliced fast listing and plain token
// paging from the first page, 3 runs each, against bench/drive_fake. Prints wall time, requests
// and files, and checks that both see the same ids.
//
//   build/bench/bench/drive_fake &   # prints: <web> <download> <api> <folder> <key>
//   build/bench/bench/drive_fast_listing <web> <download> <api> <folder> <key> [--budget=N]
//
// The shipped budget of 600 slice queries of 30 entries reads at most about 18,000 children, so
// a 20,000-file folder comes back partial with it; --budget raises it to time the whole folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/http/ip.h"
#include "resolver/gdrive.h"
#include "resolver/gdrive_fast.h"

namespace {

using namespace moxel;
using namespace moxel::resolver;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  int requests = 0;
  std::set<std::string> ids;
};

// Plain token paging, as a client without slicing reads the folder.
Result<Run> Serial(GDrive& drive, const std::string& api, const std::string& folder,
                   const std::string& key, std::atomic<int>& requests) {
  Run run;
  std::string token;
  const std::string q = gdriveBaseQuery(folder);
  do {
    ++requests;
    auto doc = drive.gdriveAPIGet(Context::Background(),
                                  gdriveFastQueryURL(api, key, q, "createdTime", 30, token));
    if (!doc) return std::unexpected(doc.error());
    auto page = decodeGDriveFastPage(*doc);
    if (!page) return std::unexpected(page.error());
    for (const auto& f : page->Files) {
      if (auto e = entry(f)) run.ids.insert(e->id);
    }
    token = page->NextPageToken;
  } while (!token.empty());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s <web> <download> <api> <folder> <key> [--budget=N]\n", argv[0]);
    return 2;
  }
  GDriveOptions o;
  if (argc == 7 && std::string(argv[6]).starts_with("--budget=")) {
    o.limits.budget = std::atoi(argv[6] + 9);
  }
  o.endpoints = {argv[1], argv[2], argv[3]};
  o.connect_check = [](const http::IpAddress& a, uint16_t) -> Status {
    if (a.IsLoopback()) return {};
    return Fail("refused: not loopback");
  };
  const std::string folder = argv[4], key = argv[5];
  std::set<std::string> fast_ids, serial_ids;
  double fast_total = 0, serial_total = 0;
  for (int round = 0; round < 3; ++round) {
    {
      GDrive drive(o);
      std::atomic<int> batches{0};
      auto start = Clock::now();
      auto got = drive.listGDriveAPIFast(Context::Background(), folder, key,
                                         [&](const auto&) { ++batches; });
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (!got) {
        std::fprintf(stderr, "fast listing failed: %s\n", got.error().Text().c_str());
        return 2;
      }
      if (got->partial) std::printf("fast listing partial: %s\n", got->partial->Text().c_str());
      fast_ids.clear();
      for (const auto& e : got->entries) fast_ids.insert(e.id);
      fast_total += secs;
      std::printf("fast    run %d: %.2f s, %d batches, %zu files\n", round + 1, secs,
                  batches.load(), fast_ids.size());
    }
    {
      GDrive drive(o);
      std::atomic<int> requests{0};
      auto start = Clock::now();
      auto got = Serial(drive, argv[3], folder, key, requests);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (!got) {
        std::fprintf(stderr, "token paging failed: %s\n", got.error().Text().c_str());
        return 2;
      }
      serial_ids = got->ids;
      serial_total += secs;
      std::printf("paging  run %d: %.2f s, %d requests, %zu files\n", round + 1, secs,
                  requests.load(), serial_ids.size());
    }
  }
  const double speedup = serial_total / fast_total;
  const bool same = fast_ids == serial_ids;
  std::printf("speed-up %.1fx (target 5x), id sets %s\n", speedup, same ? "identical" : "DIFFER");
  return same && speedup >= 5 ? 0 : 1;
}
