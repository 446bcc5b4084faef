// Shared set-up of the manager and poll-loop tests: a real database file, real temporary, library
// and home folders, a scripted engine, a scripted resolver and follow-ups that record their calls.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db_test_fixture.h"
#include "queue/followups.h"
#include "queue/manager.h"
#include "testing/fake_engine.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::queue {

// Records every call as one line ("release 3", "cover 3 <url> <site>", …).
class RecordingFollowups : public Followups {
 public:
  void ReleaseLinkedWishlist(int64_t id) override { Add(fmt::format("release {}", id)); }
  void SaveCover(int64_t id, const std::string& url, const std::string& site) override {
    Add(fmt::format("cover {} {} {}", id, url, site));
  }
  bool CompleteLinkedWishlist(int64_t id) override {
    Add(fmt::format("complete-wishlist {}", id));
    return false;
  }
  void CheckWishlistMatch(int64_t id, const std::string& title) override {
    Add(fmt::format("match {} {}", id, title));
  }
  void Enrich(int64_t id, const std::filesystem::path& path, const std::string& category,
              const std::string&) override {
    Add(fmt::format("enrich {} {} {}", id, path.string(), category));
  }
  // The torrent hand-offs of completion, bound by Make.
  Status MetadataReady(const db::Download& row, const aria2::DownloadStatus&) {
    Add(fmt::format("metadata {}", row.ID));
    return Fail("not here");
  }
  Status TorrentFileFetched(const db::Download& row, const std::filesystem::path& path) {
    Add(fmt::format("torrent-file {} {}", row.ID, path.string()));
    return torrent_file_hook ? torrent_file_hook(row) : Status{};
  }
  void ScheduleShare(int64_t id, const std::vector<std::filesystem::path>&, const std::string&,
                     bool) override {
    Add(fmt::format("share {}", id));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Has(const std::string& call) const {
    std::lock_guard lock(mu_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }

  // Runs inside TorrentFileFetched and gives its answer; unset, the hand-off succeeds and leaves
  // the row alone.
  std::function<Status(const db::Download&)> torrent_file_hook;

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Answers per link, recording each call. A closed gate holds every resolution until it opens.
class FakeResolver {
 public:
  void Set(const std::string& link, Result<resolver::Spec> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(link, std::move(answer));
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` resolutions have begun; false when that takes implausibly long (a broken
  // test, not a timing check).
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  Result<resolver::Spec> Resolve(const std::string& link, const std::string& category) {
    std::unique_lock lock(mu_);
    calls_.push_back(link + " | " + category);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    auto it = answers_.find(link);
    if (it == answers_.end()) return Fail("no answer scripted for " + link);
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::map<std::string, Result<resolver::Spec>> answers_;
  std::vector<std::string> calls_;
};

class ManagerTest : public db::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::filesystem::create_directories(TempDir());
    std::filesystem::create_directories(Root());
    std::filesystem::create_directories(Home());
    config_.TempDir = TempDir().string();
    config_.SetRoot(Root().string());
  }
  void TearDown() override {
    if (mgr_) mgr_->Close();
  }

  std::filesystem::path TempDir() const { return tmp_ / "temp"; }
  std::filesystem::path Root() const { return tmp_ / "lib"; }
  std::filesystem::path Home() const { return tmp_ / "home"; }

  // Builds the manager; `tweak` may change the dependencies first.
  Manager& Make(const std::function<void(ManagerDeps&)>& tweak = {}) {
    ManagerDeps deps;
    deps.resolve = [this](const Context&, const std::string& link, const std::string& category) {
      return resolver_.Resolve(link, category);
    };
    deps.followups = followups_;
    deps.torrent_handoffs = TorrentHandoffs{
        .metadata_ready =
            [this](const db::Download& row, const aria2::DownloadStatus& st) {
              return followups_->MetadataReady(row, st);
            },
        .torrent_fetched =
            [this](const db::Download& row, const std::filesystem::path& path) {
              return followups_->TorrentFileFetched(row, path);
            },
    };
    deps.clock = [this] { return now_; };
    if (tweak) tweak(deps);
    mgr_ = NewManager(*db_, engine_, config_, std::move(deps));
    return *mgr_;
  }

  // Every event sent so far, oldest first; the channel is left empty.
  std::vector<Event> TakeEvents() {
    std::vector<Event> out;
    while (auto e = mgr_->Events().TryPop()) out.push_back(std::move(*e));
    return out;
  }
  // "type id gid data" per event, for whole-sequence comparisons.
  std::vector<std::string> TakeEventLines() {
    std::vector<std::string> out;
    for (const Event& e : TakeEvents()) {
      out.push_back(
          fmt::format("{} {} {} {}", e.type, e.download_id, e.gid, e.data ? e.data->dump() : "-"));
    }
    return out;
  }
  // Like TakeEventLines without the "global_stat" events of poll passes.
  std::vector<std::string> TakeRowEventLines() {
    std::vector<std::string> out;
    for (std::string& line : TakeEventLines()) {
      if (!line.starts_with("global_stat ")) out.push_back(std::move(line));
    }
    return out;
  }

  db::Download Row(int64_t id) {
    auto row = db_->GetDownload(id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Download{};
  }
  // A row as the queue leaves it once its job runs: the given status and GID.
  int64_t AddRow(const std::string& status, const std::string& gid,
                 const std::string& url = "https://files.example/Game.sfc",
                 const std::string& override_category = "") {
    auto row = db_->CreateDownload(url, "http", override_category);
    EXPECT_TRUE(row) << row.error().Text();
    if (!row) return 0;
    if (!gid.empty()) {
      EXPECT_TRUE(db_->UpdateDownloadGID(row->ID, gid));
    }
    EXPECT_TRUE(db_->UpdateDownloadStatus(row->ID, status));
    return row->ID;
  }

  static aria2::DownloadStatus Job(const std::string& gid, std::string_view state,
                                   int64_t total = 0, int64_t completed = 0, int64_t speed = 0,
                                   const std::string& path = "") {
    aria2::DownloadStatus st;
    st.GID = gid;
    st.Status = std::string(state);
    st.TotalLength = total;
    st.CompletedLength = completed;
    st.DownloadSpeed = speed;
    if (!path.empty()) st.Files.push_back(aria2::FileInfo{1, path, total, true});
    return st;
  }

  config::Config config_;
  testing::FakeEngine engine_;
  FakeResolver resolver_;
  std::shared_ptr<RecordingFollowups> followups_ = std::make_shared<RecordingFollowups>();
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  testing::ScopedEnv index_env_{"TARVEX_BIBLIOTECA", (tmp_ / "cfg" / "biblioteca.json").string()};
  testing::ScopedEnv home_env_{"HOME", Home().string()};
  testing::ScopedEnv layout_env_{"QUORLIN_LAYOUT", std::nullopt};
  std::unique_ptr<Manager> mgr_;
};

}  // namespace moxel::queue
