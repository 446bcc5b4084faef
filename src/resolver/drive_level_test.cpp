/*
 * Runs the level listing against a fake Drive and checks both the returned level and what reached
 * the progress callback. Each test builds a DriveTree, puts a FakeDrive on it and makes a client
 * with On; all but the last then collect the outcome with List. The keyless tests cover the
 * 30-entry boundary and failures of either view, the keyed ones batching and errors. The last test
 * puts a browser on top and also inspects its cache file.
 */
#include "resolver/drive_level.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/files.h"
#include "resolver/drive_browser.h"
#include "testing/fake_drive.h"
#include "testing/file_helpers.h"
#include "testing/no_proxy_env.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;
using testing::DriveTree;
using testing::FakeDrive;
using testing::Id;

// In milliseconds, the base for the created_ms values below.
constexpr int64_t kT0 = 1704067200000;

// The level listing on the fake's bases: loopback only, no waits between attempts, no proxy.
class DriveLevelTest : public ::testing::Test {
 protected:
  testing::NoProxyEnv no_proxy;
  testing::ScopedEnv no_key{"GOOGLE_DRIVE_API_KEY", std::nullopt};

  // An empty key leads to the keyless path. The short embed_timeout values in some tests make the
  // embedded view fail quickly.
  std::shared_ptr<GDrive> On(FakeDrive& fake, std::string key = "",
                             std::chrono::milliseconds embed_timeout = 120s) {
    GDriveOptions o;
    o.endpoints = fake.Endpoints();
    o.connect_check = testing::LoopbackOnlyCheck();
    // Returns at once, but still reports a context that is done.
    o.sleep = [](const Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    // The key is captured by value because this callback can run after On has returned.
    o.service_key = [key](std::string_view) { return key; };
    o.embed_timeout = embed_timeout;
    return std::make_shared<GDrive>(o);
  }

  struct Listed {
    DriveLevel level;
    std::vector<std::vector<gdriveEntry>> batches;
    // emplace ignores an id it already holds, so a repeated entry in a later batch does not change
    // the recorded size.
    std::map<std::string, int64_t> sizes;  // every id passed on, with its first size
  };
  static Listed List(GDrive& gdrive, const std::string& id) {
    Listed out;
    // Guards the collected batches should the callback be run from another thread.
    std::mutex mu;
    out.level = listDriveLevel(gdrive, Context::Background(), id,
                               [&](const std::string&, const std::vector<gdriveEntry>& batch) {
                                 std::lock_guard lock(mu);
                                 out.batches.push_back(batch);
                                 for (const auto& e : batch) out.sizes.emplace(e.id, e.size);
                               });
    return out;
  }
};

// Sizes start at 1000, so a size the listing did not learn, which is 0, can be told from a real
// one.
Id FolderOf(DriveTree& tree, int files, std::string name = "Pasta") {
  Id root = tree.AddFolder("", std::move(name));
  for (int i = 0; i < files; ++i) {
    tree.AddFile(root, {.name = fmt::format("f{:05}.bin", i), .size = 1000 + i});
  }
  return root;
}

TEST_F(DriveLevelTest, WithoutKeyThePageOrTheEmbeddedListWithThePageSizes) {
  // Below 30 entries the folder page is the whole level; from 30 on the embedded view's full
  // list is used, with sizes only for the first 50 that the folder page carries.
  struct Case {
    int files;
    int sized;
  } cases[] = {{29, 29}, {30, 30}, {80, 50}};
  for (const Case& c : cases) {
    DriveTree tree;
    const Id root = FolderOf(tree, c.files);
    FakeDrive fake(tree);
    Listed got = List(*On(fake), root);
    EXPECT_FALSE(got.level.error) << c.files;
    EXPECT_FALSE(got.level.partial) << c.files;
    EXPECT_EQ(got.level.name, "Pasta");
    ASSERT_EQ(got.sizes.size(), static_cast<size_t>(c.files));
    int sized = 0;
    // For 80 files the page gives 50 sizes of 1000 or more and the embedded view adds 30 ids with
    // size 0, so the count is 50.
    for (const auto& [id, size] : got.sizes) sized += size >= 1000 ? 1 : 0;
    EXPECT_EQ(sized, c.sized) << c.files;
  }
}

TEST_F(DriveLevelTest, WithoutKeyASmallPageDoesNotWaitForTheEmbeddedView) {
  // The embedded view is held past its own limit: a level that waited for it would end partial.
  // The 30-entry row shows the hold does bite.
  struct Case {
    int files;
    bool partial;
  } cases[] = {{29, false}, {30, true}};
  for (const Case& c : cases) {
    DriveTree tree;
    const Id root = FolderOf(tree, c.files);
    FakeDrive fake(tree);
    // With 29 files the listing returns right after the page and cancels this held request; with
    // 30 it has to wait until the 300 ms limit fails it.
    fake.HoldEmbed(root);
    Listed got = List(*On(fake, "", 300ms), root);
    EXPECT_EQ(got.level.partial, c.partial) << c.files;
    EXPECT_EQ(got.level.error.has_value(), c.partial) << c.files;
    if (c.partial) {
      EXPECT_TRUE(IsKind(*got.level.error, kGDriveOnlyStart));
    }
    // The page's entries arrive in both rows, so the partial level still has all 30 files.
    EXPECT_EQ(got.sizes.size(), static_cast<size_t>(std::min(c.files, 50))) << c.files;
    fake.Release();
  }
}

TEST_F(DriveLevelTest, WithoutKeyAFailingEmbeddedViewLeavesThePageEntriesPartial) {
  DriveTree tree;
  const Id root = FolderOf(tree, 80);
  FakeDrive fake(tree);
  fake.SetLatency(100ms);  // longer than the embedded view's own limit
  // The 10 ms limit applies to the embedded view alone, so the slower folder page still succeeds.
  auto gdrive = On(fake, "", 10ms);
  Listed got = List(*gdrive, root);
  ASSERT_TRUE(got.level.error);
  EXPECT_TRUE(got.level.partial);
  EXPECT_TRUE(IsKind(*got.level.error, kGDriveOnlyStart));
  // Of the 80 files only the 50 on the folder page are known; the other 30 would have come from
  // the embedded view.
  EXPECT_EQ(got.sizes.size(), 50u);
  EXPECT_EQ(got.level.name, "Pasta");
}

TEST_F(DriveLevelTest, WithoutKeyAMissingOrPrivateFolderIsNotFound) {
  // A plain 404 and a redirect must both end as not found, with none of the three files passed on.
  for (int status : {404, 302}) {
    DriveTree tree;
    const Id root = FolderOf(tree, 3);
    FakeDrive fake(tree);
    fake.SetPrivate(root, status);
    auto gdrive = On(fake);
    Listed got = List(*gdrive, root);
    ASSERT_TRUE(got.level.error) << status;
    EXPECT_TRUE(IsKind(*got.level.error, kGDriveNotFound)) << got.level.error->Text();
    EXPECT_TRUE(got.sizes.empty());
  }
}

TEST_F(DriveLevelTest, WithKeyABigFolderArrivesInBatchesEachIdOnce) {
  DriveTree big;
  const Id root = big.AddFolder("", "Grande");
  // Creation times 17 seconds apart spread the 5000 files over about 23.6 hours.
  for (int i = 0; i < 5000; ++i) {
    big.AddFile(
        root, {.name = fmt::format("g{}", i), .size = 1, .created_ms = kT0 + int64_t{i} * 17'000});
  }
  FakeDrive fake(big);
  auto gdrive = On(fake, "fake-key");
  Listed got = List(*gdrive, root);
  // The message is evaluated only when the check fails, and then the error exists, so an empty
  // optional is not dereferenced.
  EXPECT_FALSE(got.level.error) << got.level.error->Text();
  EXPECT_EQ(got.level.name, "Grande");
  EXPECT_GT(got.batches.size(), 2u);
  // A multiset keeps repeats: one id sent twice would make its size 5001, while the set built from
  // it below would stay at 5000.
  std::multiset<std::string> first_batches;
  // Stops before the last batch, which is the full list ListWithKey sends at the end. Writing b +
  // 1 avoids the wraparound of size() - 1 on an empty vector.
  for (size_t b = 0; b + 1 < got.batches.size(); ++b) {
    for (const auto& e : got.batches[b]) first_batches.insert(e.id);
  }
  // The listing's own batches carry every id once; the closing full list repeats them.
  EXPECT_EQ(first_batches.size(), 5000u);
  EXPECT_EQ(std::set<std::string>(first_batches.begin(), first_batches.end()).size(), 5000u);
}

TEST_F(DriveLevelTest, WithKeyAFileIsNoFolder) {
  DriveTree tree;
  const Id root = FolderOf(tree, 1);
  FakeDrive fake(tree);
  auto gdrive = On(fake, "fake-key");
  // The id exists but belongs to a file, so the expected error differs from that of a missing
  // folder.
  Listed got = List(*gdrive, tree.IdOf("Pasta/f00000.bin"));
  ASSERT_TRUE(got.level.error);
  EXPECT_EQ(got.level.error->Text(), "google drive: o link não é de uma pasta");
  (void)root;
}

TEST_F(DriveLevelTest, WithKeyASerialPageFailureLeavesAPartialPageWithoutTheKey) {
  DriveTree tree;
  Id root = tree.AddFolder("", "Serial");
  // All 200 files share one creation time, unlike the spread of the big folder above.
  for (int i = 0; i < 200; ++i)
    tree.AddFile(root, {.name = fmt::format("s{}", i), .created_ms = kT0});
  FakeDrive fake(tree, "SECRETKEY123");
  // The listing breaks off midway, so some files arrive but not all 200.
  fake.FailFolder(root, {.status = 500, .after_pages = 3});
  auto gdrive = On(fake, "SECRETKEY123");
  testing::TempDir cache;
  std::set<std::string> arrived;
  std::mutex mu;
  // The real level listing (metadata, then the fast listing), watched on its way to the browser.
  auto browser = NewDriveBrowser(
      cache.path(),
      {.lister = [&](const Context& ctx, const std::string& id, const DriveProgress& progress) {
        // The lister holds gdrive, mu and arrived by reference. They are declared before the
        // browser and so outlive it.
        return listDriveLevel(*gdrive, ctx, id,
                              [&](const std::string& name, const std::vector<gdriveEntry>& b) {
                                {
                                  // The inner block releases the lock before the batch goes on, so
                                  // the browser's callback does not run under the test's mutex.
                                  std::lock_guard lock(mu);
                                  for (const auto& e : b) arrived.insert(e.id);
                                }
                                progress(name, b);
                              });
      }});
  auto waited = browser->Wait(Context::Background(), root);
  ASSERT_TRUE(waited) << waited.error().Text();
  DrivePage page = *waited;
  browser->Close();
  EXPECT_TRUE(page.Done);
  EXPECT_TRUE(page.Partial);
  EXPECT_FALSE(page.Error.empty());
  EXPECT_EQ(page.Name, "Serial");  // from the metadata
  // Each keyed listing begins with the metadata, so a count of one shows that the failed level was
  // not listed again.
  EXPECT_EQ(fake.Count("meta", root), 1);
  ASSERT_FALSE(arrived.empty());
  EXPECT_LT(arrived.size(), 200u);
  std::set<std::string> shown;
  for (const DriveItem& item : page.items()) shown.insert(item.ID);
  // The browser must show exactly what was passed on before the failure, neither losing entries
  // nor inventing them.
  EXPECT_EQ(shown, arrived);
  EXPECT_EQ(page.Error.find("SECRETKEY123"), std::string::npos) << page.Error;
  // The incomplete page is written to disk too. It must keep its partial flag there, and the key
  // must not appear in it.
  const std::string stored = testing::ReadBytes(cache.path() / "drive" / (root + ".json"));
  EXPECT_NE(stored.find("\"partial\":true"), std::string::npos);
  EXPECT_EQ(stored.find("SECRETKEY123"), std::string::npos);
}

}  // namespace
}  // namespace moxel::resolver
