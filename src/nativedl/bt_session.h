// The inside of BtClient: the library's session and what its alerts said about each torrent.
// Only bt.cpp and the tests that read the session's settings include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "nativedl/bt.h"
#include "nativedl/bt_disk.h"

namespace moxel::nativedl {

// What the alerts told about one torrent since its run added it.
struct TorrentNews {
  // The last failed file operation: the file as the library names it, and the system's message.
  std::string error_file;
  std::string error_text;
  // Counts the news that should make its run look at once: the torrent finished (every wanted
  // piece passed), a file operation failed, the torrent stopped on an error.
  uint64_t count = 0;
};

// How a run's wait for its torrent ended.
enum class Wake { kNews, kInterval, kDone };

struct BtClient::Impl {
  // Declared before the session, so they outlive it: the library may post alerts, and so call
  // the notify function, until the session is gone.
  // Guards `news` and `alerts_pending`; never held while calling into the session, since the
  // library may call the notify function from within its own calls.
  std::mutex news_mu;
  std::condition_variable news_cv;
  std::map<lt::info_hash_t, TorrentNews> news;
  // The library's queue went from empty to not empty and no waiter has drained it since.
  bool alerts_pending = true;
  // How often a torrent's run samples its progress when no news comes; tests make it long.
  Context::Clock::duration progress_every = std::chrono::milliseconds(500);
  // How the runs' waits ended (tests read them).
  std::atomic<int64_t> wakes_by_news{0};
  std::atomic<int64_t> wakes_by_interval{0};

  // Alerts are only drained, never read by two callers at once.
  std::mutex alerts_mu;
  // The storages the client's disk back end holds; null with the library's own back end.
  std::shared_ptr<HeldStorages> storages;
  lt::session session;

  Impl(lt::session_params params, std::shared_ptr<HeldStorages> storages);

  // Keeps the library's queue from growing and files what each torrent's run must know, whichever
  // run drains it; the few severe messages go to the log.
  void DrainAlerts();
  // A copy of the torrent's news, after draining.
  TorrentNews NewsOf(const lt::info_hash_t& hashes);
  void Forget(const lt::info_hash_t& hashes);
  // Waits until the torrent's news count differs from `seen` (kNews, and `seen` takes the new
  // count), until `until` (kInterval), or until the context is done (kDone). Alerts that come in
  // meanwhile are drained here, whichever torrent they are about.
  Wake AwaitNews(const lt::info_hash_t& hashes, uint64_t& seen, Context::Clock::time_point until,
                 const Context& ctx);
};

}  // namespace moxel::nativedl
