// The inside of BtClient: the library's session and what its alerts said about each torrent.
// Only bt.cpp and the tests that read the session's settings include it.
#pragma once

#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <map>
#include <mutex>
#include <string>

#include "nativedl/bt.h"

namespace moxel::nativedl {

// What the alerts told about one torrent since its run added it.
struct TorrentNews {
  // The last failed file operation: the file as the library names it, and the system's message.
  std::string error_file;
  std::string error_text;
  // How many times the library confirmed that the torrent's cached writes reached its files.
  int flushed = 0;
};

struct BtClient::Impl {
  lt::session session;
  // Alerts are only drained, never read by two callers at once; `news` is guarded by it too.
  std::mutex alerts_mu;
  std::map<lt::info_hash_t, TorrentNews> news;

  explicit Impl(lt::session_params params) : session(std::move(params)) {}

  // Keeps the library's queue from growing and files what each torrent's run must know, whichever
  // run drains it; the few severe messages go to the log.
  void DrainAlerts();
  // A copy of the torrent's news, after draining.
  TorrentNews NewsOf(const lt::info_hash_t& hashes);
  void Forget(const lt::info_hash_t& hashes);
};

}  // namespace moxel::nativedl
