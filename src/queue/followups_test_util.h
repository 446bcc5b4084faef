// Shared set-up of the tests of this manager's own follow-ups (enrichment, wishlist linking,
// social covers, shutdown): the manager test set-up with the real follow-ups in place of the
// recording ones, a scripted catalogue, an in-memory share, a mounted RomM library and the log
// file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "queue/manager_test_util.h"
#include "testing/fake_queue_artwork.h"
#include "testing/fake_share_ops.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"

namespace moxel::queue {

class FollowupsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(log::Init(tmp_ / "data"));
    config_.FetchBoxart = true;
    config_.CacheDir = (tmp_ / "cache").string();
    std::filesystem::create_directories(RommRoot() / "existing");  // a non-empty library root
    Set("romm_enabled", "true");
    Set("romm_lib_mount", RommRoot().string());
  }
  void TearDown() override {
    ManagerTest::TearDown();
    mgr_.reset();
    log::Reset();
  }

  std::filesystem::path RommRoot() const { return tmp_ / "romm"; }
  void Set(const char* key, const std::string& value) { ASSERT_TRUE(db_->SetSetting(key, value)); }
  std::string Log() const {
    return moxel::testing::ReadBytes(tmp_ / "data" / "logs" / "moxel-downloader.log");
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }

  // The manager with its own follow-ups, `art_` as the catalogue, `share_` as the share and
  // retry passes that do not come round during a test.
  Manager& MakeReal(const std::function<void(ManagerDeps&)>& tweak = {}) {
    return Make([&](ManagerDeps& deps) {
      deps.followups = nullptr;
      deps.artwork = art_;
      deps.guard = moxel::testing::LoopbackGuard();
      deps.share_ops.send = [this](const Context& ctx, const std::string& address,
                                   const std::string& place, const std::filesystem::path& local,
                                   smbfs::UploadProgress progress) {
        return share_.Send(ctx, address, place, local, std::move(progress));
      };
      deps.share_ops.verify = [this](const Context& ctx, const std::string& remote) {
        return share_.Verify(ctx, remote);
      };
      deps.timing.romm.first_retry = std::chrono::hours(1);
      deps.timing.share.first_retry = std::chrono::hours(1);
      if (tweak) tweak(deps);
    });
  }

  // A completed download of `name` in its category folder, with the row's title and a subfolder
  // of its own; its id. The manager must exist.
  int64_t Completed(const std::string& name, const std::string& title,
                    const std::string& category = "ROMs/SNES") {
    auto dir = mgr_->Dests().DestDir(category);
    EXPECT_TRUE(dir);
    if (!dir) return 0;
    const std::filesystem::path file = std::filesystem::path(*dir) / name;
    std::filesystem::create_directories(file.parent_path());
    moxel::testing::WriteBytes(file, "rom:" + name);
    auto row = db_->CreateDownload("https://files.example/" + name, "http", category);
    EXPECT_TRUE(row);
    if (!row) return 0;
    EXPECT_TRUE(db_->UpdateDownloadMeta(row->ID, title, category, "custom", ""));
    EXPECT_TRUE(db_->CompleteDownload(row->ID, file.string()));
    return row->ID;
  }
  std::filesystem::path Folder(const std::string& category = "ROMs/SNES") {
    auto dir = mgr_->Dests().DestDir(category);
    return dir ? std::filesystem::path(*dir) : std::filesystem::path();
  }
  // The share's prefix of a category.
  std::string Place(const std::string& category = "ROMs/SNES") {
    auto rel = mgr_->Dests().RelDest(category);
    return rel ? *rel : "";
  }

  // A wishlist item in the given state, linked to the download when `download` is not 0; its id.
  int64_t Item(const std::string& title, const std::string& status, int64_t download = 0) {
    auto id = db_->Exec(
        "INSERT INTO wishlist (title, normalized_title, status, download_id) VALUES (?, '', ?, ?)",
        {title, status,
         download == 0 ? std::optional<int64_t>() : std::optional<int64_t>(download)});
    EXPECT_TRUE(id);
    auto row = db_->QueryRow("SELECT MAX(id) FROM wishlist");
    EXPECT_TRUE(row);
    return row ? row->Int(0) : 0;
  }
  db::WishlistItem ItemRow(int64_t id) {
    auto item = db_->GetWishlistItem(id);
    EXPECT_TRUE(item);
    return item ? *item : db::WishlistItem{};
  }

  std::shared_ptr<moxel::testing::FakeArtwork> art_ =
      std::make_shared<moxel::testing::FakeArtwork>();
  moxel::testing::FakeShareOps share_;
};

}  // namespace moxel::queue
