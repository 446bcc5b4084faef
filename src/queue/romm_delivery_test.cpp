/*
 * These tests deliver completed downloads into a temporary library folder and compare the copied
 * bytes, the database row, the emitted events and the log. A fixture test stores its settings,
 * builds the object under test through the Delivery helper, makes a row and a local file with
 * Completed, then calls Deliver, a retry pass or a scan. Events come in through a callback that
 * can run on another thread, so they are kept in a list under a mutex. Tests that count background
 * results close the object first, because its threads are joined by then and the count can no
 * longer change.
 */
#include "queue/romm_delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/db_test_fixture.h"
#include "importer/manifest.h"
#include "importer/manifest_json.h"
#include "testing/eventually.h"
#include "testing/fake_romm.h"
#include "testing/file_helpers.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using moxel::testing::Eventually;
using moxel::testing::FakeRomm;
using moxel::testing::ReadBytes;
using moxel::testing::WriteBytes;

class RommDeliveryTest : public db::DbTest {
 protected:
  void SetUp() override {
    db::DbTest::SetUp();
    ASSERT_TRUE(log::Init(tmp_ / "data"));
    fs::create_directories(Root() / "existing");  // a non-empty library root
    fs::create_directories(tmp_ / "lib");
    Set("romm_enabled", "true");
    Set("romm_lib_mount", Root().string());
  }
  void TearDown() override {
    // Must come first: the emit callback uses mu_ and events_, which are declared after delivery_
    // and would otherwise be destroyed before it, while a scan or retry thread could still send an
    // event.
    delivery_.reset();
    log::Reset();
  }

  fs::path Root() const { return tmp_.path() / "romm"; }
  void Set(const char* key, const std::string& value) { ASSERT_TRUE(db_->SetSetting(key, value)); }
  std::string Log() { return ReadBytes(tmp_ / "data" / "logs" / "moxel-downloader.log"); }

  // Builds the object under test and replaces the one from an earlier call, so a reference
  // returned before is dead after the next call. The default root is a folder that is not created,
  // which leaves the "romm_lib_mount" setting as the one usable library.
  RommDelivery& Delivery(RommTiming timing = {}) {
    delivery_ = std::make_unique<RommDelivery>(
        *db_, RommDelivery::Options{
                  .default_root = tmp_ / "no-such-root", .timing = timing, .emit = [this](Event e) {
                    // A "romm_scan" event can come from the debouncer's thread while the test
                    // thread reads the list.
                    std::lock_guard lock(mu_);
                    events_.push_back(std::move(e));
                  }});
    return *delivery_;
  }

  // A completed download of `name` in the local library.
  int64_t Completed(const std::string& name, const std::string& category,
                    const std::string& bytes = "rom bytes") {
    // Each call makes a new row, even for a name used before; the local file of that name is
    // simply written again. The row goes through creation, metadata and completion, so a retry
    // pass finds it as a completed download with its category and path.
    auto row = db_->CreateDownload("https://example.invalid/" + name, "http", category);
    EXPECT_TRUE(row);
    const fs::path file = tmp_ / "lib" / name;
    WriteBytes(file, bytes);
    EXPECT_TRUE(db_->UpdateDownloadMeta(row->ID, name, category, "", ""));
    EXPECT_TRUE(db_->CompleteDownload(row->ID, file.string()));
    return row->ID;
  }

  // Returns a copy made under the lock, so a test can walk it while new events arrive.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::unique_ptr<RommDelivery> delivery_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(RommDeliveryTest, DeliveryIsRecordedAndAnnounced) {
  RommDelivery& d = Delivery();
  const int64_t id = Completed("Game.sfc", "ROMs/SNES");
  ASSERT_TRUE(d.Deliver(id, tmp_ / "lib" / "Game.sfc", "ROMs/SNES"));
  const fs::path dest = Root() / "snes" / "Game.sfc";
  EXPECT_EQ(ReadBytes(dest), "rom bytes");
  auto row = db_->GetDownload(id);
  ASSERT_TRUE(row);
  // The expected manifest is built from the copy in the library, not from the source, so the row
  // must describe what was really written there.
  auto copy = importer::BuildManifest(dest);
  ASSERT_TRUE(copy);
  EXPECT_EQ(row->RomMManifest.value_or(""), importer::ManifestJSON(*copy));
  EXPECT_EQ(*db_->GetRomMDest(id), dest.string());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "romm_delivered");
  EXPECT_EQ(events[0].download_id, id);
  EXPECT_EQ(*events[0].data, (Json{{"slug", "snes"}, {"dest", dest.string()}}));
  EXPECT_NE(Log().find("romm: delivered download " + std::to_string(id) + " → " + dest.string()),
            std::string::npos);
}

// The value "true" is covered by the set-up. Here each other spelling has to stop both the direct
// delivery and the retry pass, and the row they leave undelivered is then picked up once the value
// is "1".
TEST_F(RommDeliveryTest, OnlyExactlyTrueOrOneDelivers) {
  RommDelivery& d = Delivery();
  const int64_t id = Completed("Game.sfc", "ROMs/SNES");
  for (const char* value : {"TRUE", "yes", "", "on"}) {
    Set("romm_enabled", value);
    EXPECT_FALSE(d.Deliver(id, tmp_ / "lib" / "Game.sfc", "ROMs/SNES")) << value;
    EXPECT_EQ(d.RetryUndelivered(), 0) << value;
  }
  EXPECT_FALSE(fs::exists(Root() / "snes"));
  Set("romm_enabled", "1");
  EXPECT_EQ(d.RetryUndelivered(), 1);
  EXPECT_TRUE(fs::exists(Root() / "snes" / "Game.sfc"));
}

TEST_F(RommDeliveryTest, CategoryWithoutPlatformIsSkippedAndNeverRetried) {
  RommDelivery& d = Delivery();
  const int64_t id = Completed("tool.zip", "Emuladores");
  EXPECT_FALSE(d.Deliver(id, tmp_ / "lib" / "tool.zip", "Emuladores"));
  EXPECT_NE(Log().find("romm: no platform slug for category \"Emuladores\" (download " +
                       std::to_string(id) + "), skipping"),
            std::string::npos);
  // An unchanged log shows that the retry pass leaves the row out before any delivery attempt;
  // otherwise the skip message would come back at every interval.
  const std::string before = Log();
  EXPECT_EQ(d.RetryUndelivered(), 0);
  EXPECT_EQ(Log(), before);
}

// An existing but empty folder is what a mount point looks like while its share is not mounted.
// Copying into it would fill the local disk and hide the files once the share is back.
TEST_F(RommDeliveryTest, UnmountedRootDefersUntilItHasContent) {
  fs::create_directories(tmp_ / "mnt");
  Set("romm_lib_mount", (tmp_ / "mnt").string());
  RommDelivery& d = Delivery();
  const int64_t id = Completed("Game.gba", "ROMs/GBA");
  EXPECT_FALSE(d.Deliver(id, tmp_ / "lib" / "Game.gba", "ROMs/GBA"));
  EXPECT_NE(Log().find("unavailable (SMB down?), deferring download " + std::to_string(id)),
            std::string::npos);
  EXPECT_EQ(d.RetryUndelivered(), 0);
  EXPECT_TRUE(fs::is_empty(tmp_ / "mnt"));
  // One file of any kind is enough to make the root count as mounted; it needs no platform folder,
  // since "gba" is made by the delivery.
  WriteBytes(tmp_ / "mnt" / "README", "the share is back");
  EXPECT_EQ(d.RetryUndelivered(), 1);
  EXPECT_EQ(ReadBytes(tmp_ / "mnt" / "gba" / "Game.gba"), "rom bytes");
  EXPECT_EQ(d.RetryUndelivered(), 0);
}

TEST_F(RommDeliveryTest, DeliveredWithoutManifestGetsOneOnTheNextPass) {
  RommDelivery& d = Delivery();
  const int64_t id = Completed("Game.n64", "ROMs/N64");
  fs::create_directories(Root() / "n64");
  WriteBytes(Root() / "n64" / "Game.n64", "rom bytes");
  // Builds by hand a row that is marked delivered and has its copy in place, but has no manifest.
  // The first pass must count it as 1 and fill the manifest in, and the second must find nothing
  // left.
  MustExec("UPDATE downloads SET romm_delivered = 1, romm_dest = ? WHERE id = ?",
           {(Root() / "n64" / "Game.n64").string(), id});
  EXPECT_EQ(d.RetryUndelivered(), 1);
  auto row = db_->GetDownload(id);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->RomMManifest);
  EXPECT_NE(row->RomMManifest->find("\"kind\":\"regular_file\""), std::string::npos);
  EXPECT_EQ(d.RetryUndelivered(), 0);
}

TEST_F(RommDeliveryTest, StaleCopyGoesOnlyWhenItIsAGameOfTheLibrary) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(Root() / "real-folder");
  // The path through "linked" begins with the library root, but resolves to another folder, so
  // comparing path text alone would take the old copy for a game of a normal platform folder.
  fs::create_directory_symlink(Root() / "real-folder", Root() / "linked");
  struct Case {
    const char* what;
    fs::path prev;
    bool removed;
    bool recorded_by_other = false;
  } cases[] = {
      {"a game of the library", Root() / "snes" / "Old.sfc", true},
      {"outside the library", tmp_ / "elsewhere" / "Old.sfc", false},
      {"the library root", Root(), false},
      {"a platform folder", Root() / "gba", false},
      {"through a linked folder", Root() / "linked" / "Old.sfc", false},
      {"recorded by another row", Root() / "snes" / "Shared.sfc", false, true},
  };
  RommDelivery& d = Delivery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.prev.parent_path());
    if (!fs::exists(c.prev)) WriteBytes(c.prev, "old");
    // Every round delivers the same file name from a new row, so from the second round on the
    // destination already exists and the delivery must still succeed.
    const int64_t id = Completed("Game.sfc", "ROMs/SNES");
    MustExec("UPDATE downloads SET romm_dest = ? WHERE id = ?", {c.prev.string(), id});
    if (c.recorded_by_other) {
      const int64_t other = Completed("Other.sfc", "ROMs/SNES");
      // The second row claims the same copy as its own finished delivery. Removing the file for
      // the first row would leave this one pointing at nothing.
      MustExec(
          "UPDATE downloads SET romm_dest = ?, romm_delivered = 1, romm_manifest = '{}' "
          "WHERE id = ?",
          {c.prev.string(), other});
    }
    ASSERT_TRUE(d.Deliver(id, tmp_ / "lib" / "Game.sfc", "ROMs/SNES"));
    EXPECT_EQ(!fs::exists(c.prev), c.removed);
    if (!c.removed) {
      // The log grows over all rounds, so the path and the row id in the text tie the match to
      // this case.
      EXPECT_NE(Log().find("romm: kept previous copy " + c.prev.string() + " (download " +
                           std::to_string(id) + "): "),
                std::string::npos);
    }
    EXPECT_TRUE(fs::exists(Root() / "snes" / "Game.sfc"));
  }
  // Checks the file behind the link itself, not just the path that led to it.
  EXPECT_TRUE(fs::exists(Root() / "real-folder" / "Old.sfc"));
}

TEST_F(RommDeliveryTest, BurstOfDeliveriesGivesOneScanAfterTheLast) {
  FakeRomm romm;
  Set("romm_auto_scan", "1");
  // The trailing slash checks that joining the address with the request paths copes with it.
  Set("romm_url", romm.Url() + "/");
  Set("romm_user", "admin");
  Set("romm_pass", moxel::testing::FakeRommOptions().password);
  // Wide enough for three small copies on a busy machine.
  RommDelivery& d = Delivery({.scan_debounce = 2s});
  std::chrono::steady_clock::time_point last;
  for (const char* name : {"A.sfc", "B.sfc", "C.sfc"}) {
    const int64_t id = Completed(name, "ROMs/SNES");
    // Taken before the delivery's poke: the scan is due no sooner than one window after it.
    last = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.Deliver(id, tmp_ / "lib" / name, "ROMs/SNES"));
  }
  ASSERT_TRUE(Eventually([&] { return romm.Scans().size() == 1; }));
  // The start is taken before the last delivery and the end after the scan was seen, so a slow
  // machine can only lengthen the span and never make this check fail by chance.
  EXPECT_GE(std::chrono::steady_clock::now() - last, 2s);
  // The server can count the request before the client has handled the reply. Closing at that
  // moment could cancel the call, so the event gets its own wait.
  ASSERT_TRUE(Eventually([&] {
    for (const Event& e : Events()) {
      if (e.type == "romm_scan") return true;
    }
    return false;
  }));
  d.Close();
  // Counted again after Close, when no further scan can start: three deliveries gave one scan and
  // one token request.
  EXPECT_EQ(romm.Scans().size(), 1u);
  EXPECT_EQ(romm.TokenRequests(), 1);
  EXPECT_NE(Log().find("romm scan: triggered"), std::string::npos);
  // The password goes to the server's token form and nowhere else.
  EXPECT_EQ(Log().find(moxel::testing::FakeRommOptions().password), std::string::npos);
  // An at sign is written as %40 in a form body, so the encoded spelling is searched for as well.
  EXPECT_EQ(Log().find("p%40ss"), std::string::npos);
}

TEST(ScanDebouncerTest, EveryPokeMovesTheDeadline) {
  // The mutex and the list are declared before the debouncer, so they outlive its thread, which
  // writes to them.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> runs;
  ScanDebouncer debouncer(300ms, [&](const Context&) {
    std::lock_guard lock(mu);
    runs.push_back(std::chrono::steady_clock::now());
  });
  // With pokes at 0, 1 and 2 ms the single run is due at 302 ms or later; a deadline fixed by the
  // first poke would give 300 ms.
  debouncer.Poke();
  debouncer.Poke();
  // Taken before the last poke: the run is due no sooner than one delay after it.
  const auto third = std::chrono::steady_clock::now();
  debouncer.Poke();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !runs.empty();
  }));
  debouncer.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0] - third, 300ms);
}

TEST_F(RommDeliveryTest, NoScanWhenAutoScanIsOffOrSettingsAreMissing) {
  FakeRomm romm;
  Set("romm_url", romm.Url());
  Set("romm_user", "admin");
  Set("romm_pass", moxel::testing::FakeRommOptions().password);
  for (const char* value : {"", "TRUE", "yes"}) {
    Set("romm_auto_scan", value);
    RommDelivery& d = Delivery({.scan_debounce = 1ms});
    const int64_t id = Completed("Game.sfc", "ROMs/SNES");
    ASSERT_TRUE(d.Deliver(id, tmp_ / "lib" / "Game.sfc", "ROMs/SNES"));
    d.Close();
    // Clears the platform folder so that the next value starts again with a real copy.
    fs::remove_all(Root() / "snes");
  }
  // Not even a token may be asked for, so the whole request list is checked and not just the
  // scans.
  EXPECT_TRUE(romm.Requests().empty());

  // All three settings are filled in again before one is blanked, so each round has exactly one
  // missing.
  for (const char* key : {"romm_url", "romm_user", "romm_pass"}) {
    Set("romm_url", romm.Url());
    Set("romm_user", "admin");
    Set("romm_pass", "x");
    Set(key, "");
    // A direct call needs no delivery and no debounce wait, and it has finished when it returns,
    // so the log can be read at once.
    Delivery().DoScan(Context::Background());
  }
  EXPECT_TRUE(romm.Requests().empty());
  size_t lines = 0;
  // Searching on from one character after each match counts the repeats of the line: one for each
  // blanked setting, 3 in all.
  for (size_t at = Log().find("romm scan: missing romm_url/romm_user/romm_pass, skipping");
       at != std::string::npos;
       at = Log().find("romm scan: missing romm_url/romm_user/romm_pass, skipping", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
}

TEST_F(RommDeliveryTest, FailedScanIsLoggedWithoutThePassword) {
  FakeRomm romm({.token_status = 400, .token_body = "{}"});
  Set("romm_url", romm.Url());
  Set("romm_user", "admin");
  Set("romm_pass", moxel::testing::FakeRommOptions().password);
  Delivery().DoScan(Context::Background());
  EXPECT_NE(Log().find("romm scan: token: token http 400"), std::string::npos);
  EXPECT_EQ(Log().find("p@ss"), std::string::npos);
  // The scan ran on this thread, so an event would already be in the list.
  for (const Event& e : Events()) EXPECT_NE(e.type, "romm_scan");
}

TEST_F(RommDeliveryTest, RetryLoopRunsUnderTheRunContext) {
  // The first pass comes after 1 ms and the next would be an hour later, so what the test sees is
  // the work of a single pass.
  RommDelivery& d = Delivery({.first_retry = 1ms, .retry_every = 1h});
  const int64_t id = Completed("Game.sfc", "ROMs/SNES");
  const Context run = Context::WithCancel(Context::Background());
  d.Start(run);
  // The recorded destination is the sign that the pass has delivered; only then is the run context
  // cancelled, so the cancel cannot cut the copy short.
  ASSERT_TRUE(Eventually([&] { return db_->GetRomMDest(id).value_or("") != ""; }));
  run.Cancel();
  d.Close();
  EXPECT_TRUE(fs::exists(Root() / "snes" / "Game.sfc"));
}

}  // namespace
}  // namespace moxel::queue
