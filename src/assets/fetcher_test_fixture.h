// The fixture of the fetcher tests: the three artwork fakes, a fetcher on them through the
// loopback guard with shrunk limits, a fixed clock and scripted service keys, a real SQLite file
// and a temporary library with a "ROMs/SNES" folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/cover_cache.h"
#include "assets/fetcher.h"
#include "db/db_test_fixture.h"
#include "testing/fake_artwork.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"

namespace moxel::assets {

inline constexpr std::string_view kSnesRepo = "Nintendo_-_Super_Nintendo_Entertainment_System";

class FetcherTest : public db::DbTest {
 protected:
  // 2026-03-01 12:00:00 UTC.
  static std::chrono::system_clock::time_point Now() {
    using namespace std::chrono;
    return sys_days{year{2026} / March / 1} + hours{12};
  }

  static FetcherLimits TestLimits() {
    FetcherLimits limits;
    limits.timeout = std::chrono::seconds(10);
    limits.max_json_bytes = 64 << 10;
    limits.max_image_bytes = 4 << 10;
    limits.max_cache_file_bytes = 64 << 10;
    limits.max_listing_pages = 5;
    return limits;
  }

  void SetUp() override {
    db::DbTest::SetUp();
    library_ = tmp_.path() / "lib";
    snes_ = library_ / "ROMs" / "SNES";
    std::filesystem::create_directories(snes_);
    cache_ = tmp_.path() / "cache";
    fetcher_ = MakeFetcher();
  }

  std::shared_ptr<Fetcher> MakeFetcher(FetcherLimits limits = TestLimits()) {
    FetcherOptions options;
    options.cache_dir = cache_;
    options.guard = testing::LoopbackGuard();
    options.endpoints = fakes_.Endpoints();
    options.limits = limits;
    options.service_key = [this](std::string_view name) {
      std::lock_guard lock(keys_mu_);
      auto it = keys_.find(std::string(name));
      return it == keys_.end() ? std::string() : it->second;
    };
    options.now = [] { return Now(); };
    options.covers = covers_;
    return std::make_shared<Fetcher>(std::move(options));
  }

  void SetKey(std::string_view name, std::string value) {
    std::lock_guard lock(keys_mu_);
    keys_[std::string(name)] = std::move(value);
  }

  // A download completed into ROMs/SNES under `name`.
  int64_t FinishedDownload(const std::string& name, const std::string& bytes = "rom bytes") {
    auto download = db_->CreateDownload("https://example.invalid/" + name, "direct", "ROMs/SNES");
    EXPECT_TRUE(download) << download.error().Text();
    testing::WriteBytes(snes_ / name, bytes);
    EXPECT_TRUE(db_->CompleteDownload(download->ID, (snes_ / name).string()));
    return download->ID;
  }

  db::Download Row(int64_t id) {
    auto row = db_->GetDownload(id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Download{};
  }

  std::vector<db::RomAsset> Assets(int64_t id) {
    auto assets = db_->GetRomAssets(id);
    EXPECT_TRUE(assets) << assets.error().Text();
    return assets ? *assets : std::vector<db::RomAsset>{};
  }

  // Every file under the temporary folder whose name marks it as a temporary file.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) found.push_back(entry.path().string());
    }
    return found;
  }

  // The raw-host requests, as "METHOD target".
  std::vector<std::string> RawRequests() {
    std::vector<std::string> out;
    for (const auto& r : fakes_.thumbnails.Requests()) {
      if (r.path.starts_with("/libretro-thumbnails/")) out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  std::string RawPath(std::string_view segment) {
    return "/libretro-thumbnails/" + std::string(kSnesRepo) + "/master/Named_Boxarts/" +
           std::string(segment);
  }

  testing::ArtworkFakes fakes_;
  // The cover cache's slots, locks and indexes, of this test alone.
  std::shared_ptr<CoverShared> covers_ = std::make_shared<CoverShared>();
  std::filesystem::path library_;
  std::filesystem::path snes_;
  std::filesystem::path cache_;
  std::shared_ptr<Fetcher> fetcher_;
  std::mutex keys_mu_;
  std::map<std::string, std::string> keys_;  // guarded by keys_mu_
};

}  // namespace moxel::assets
