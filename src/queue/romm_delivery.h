// The queue's side of RomM: when a finished game goes into the user's mounted RomM library, the
// record of it in the download row, the retry pass for rows that could not be delivered, and one
// debounced rescan request after a burst of deliveries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/event.h"
#include "base/http/client.h"
#include "db/db.h"

namespace moxel::queue {

struct RommTiming {
  std::chrono::milliseconds first_retry = std::chrono::seconds(30);
  std::chrono::milliseconds retry_every = std::chrono::seconds(120);
  std::chrono::milliseconds scan_debounce = std::chrono::seconds(15);
  std::chrono::milliseconds scan_limit = std::chrono::seconds(30);
};

// Runs `action` once `delay` has passed since the last Poke. Its one thread is made with the
// first Poke and joined by Close (which also cancels a running action through its context).
class ScanDebouncer {
 public:
  ScanDebouncer(std::chrono::milliseconds delay, std::function<void(const Context&)> action);
  ~ScanDebouncer();
  void Poke();
  void Close();

 private:
  void Loop();

  const std::chrono::milliseconds delay_;
  const std::function<void(const Context&)> action_;
  const Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  std::thread thread_;                                             // made under mu_
};

class RommDelivery {
 public:
  struct Options {
    // The library folder when "romm_lib_mount" is empty.
    std::filesystem::path default_root = "/mnt/nas/roms";
    RommTiming timing = {};
    std::function<void(Event)> emit = {};
  };

  RommDelivery(db::DB& db, Options options);
  ~RommDelivery();

  // Copies the file or folder of download `id` into the library when delivery is on, the category
  // has a platform and the library is mounted; records it in the row, sends "romm_delivered" and
  // schedules a rescan. True when a delivery was recorded.
  bool Deliver(int64_t id, const std::filesystem::path& path, const std::string& category);
  // True when the download needs no delivery (off, or no platform) or has one recorded with its
  // manifest; otherwise delivers `main` now and tells whether that worked.
  bool Ready(int64_t id, const std::filesystem::path& main, const std::string& category);
  // Every completed row not yet delivered (or without a manifest) that can be; returns how many.
  int RetryUndelivered();
  // The retry pass, first after `first_retry`, then `retry_every` after each pass ends; until
  // `run_ctx` ends or Close. Only the first call does anything.
  void Start(const Context& run_ctx);
  // Ends the retry loop and the pending or running scan, and joins their threads. Idempotent.
  void Close();
  // The rescan itself: token, then the scan event; logs and sends "romm_scan" on success.
  void DoScan(const Context& ctx);

 private:
  bool SettingOn(std::string_view key);
  std::filesystem::path LibRoot();
  void RemoveStale(int64_t id, const std::filesystem::path& prev, const std::filesystem::path& dest,
                   const std::filesystem::path& root);
  void ScheduleScan();

  db::DB& db_;
  const Options options_;
  std::unique_ptr<http::Client> client_;
  ScanDebouncer debouncer_;
  std::mutex mu_;
  std::optional<Context> loop_ctx_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  std::jthread loop_;                // started under mu_
};

}  // namespace moxel::queue
