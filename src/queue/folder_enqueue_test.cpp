// Folder enqueue against a real database file, the scripted engine and a scripted folder lister.
#include "queue/folder_enqueue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/manager.h"
#include "queue/manager_test_util.h"
#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"
#include "testing/fake_folder_source.h"

namespace moxel::queue {
namespace {

using testing::FakeFolderSource;

constexpr const char* kDriveId = "1DriveFolder0";
constexpr const char* kWebLink = "https://roms.example.org/pub/";
constexpr const char* kSnes = "ROMs/SNES";
constexpr const char* kGba = "ROMs/GBA";
constexpr const char* kPs2 = "ROMs/PS2";

// Runs the folder enqueue with a scripted lister, so listings, errors and gaps are set by each
// test while the rows go into the real database.
class FolderEnqueueTest : public ManagerTest {
 protected:
  Manager& MakeWithFolders() {
    // The manager shares the test's lister and does not get a copy, so listings can be scripted
    // after the manager is built.
    return Make([this](ManagerDeps& deps) { deps.folders = folders_; });
  }

  int64_t RowCount() {
    auto row = db_->QueryRow("SELECT count(*) FROM downloads");
    EXPECT_TRUE(row) << row.error().Text();
    // A failed query gives -1, which cannot be mistaken for an empty table.
    return row ? row->Int(0) : -1;
  }

  // Every later row insert fails once the table holds `n` rows.
  void FailInsertsAfter(int n) {
    // The trigger counts the rows before each insert. With n = 2 the first two inserts see 0 and 1
    // and pass; the third sees 2 and is aborted. ABORT undoes only the failing statement, so the
    // earlier rows stay.
    MustExec(
        fmt::format("CREATE TRIGGER full BEFORE INSERT ON downloads WHEN "
                    "(SELECT count(*) FROM downloads) >= {} BEGIN SELECT "
                    "RAISE(ABORT, 'disk full'); END",
                    n));
  }

  std::shared_ptr<FakeFolderSource> folders_ = std::make_shared<FakeFolderSource>();
};

// A Drive folder with one file in a folder naming a system and one in a folder naming none.
const std::vector<FakeFolderSource::File> kMixedDrive = {
    {"1FileSnes000", "a.sfc", {"Pasta", "SNES"}},
    {"1FileMisc000", "b.bin", {"Pasta", "Misc"}},
};

TEST_F(FolderEnqueueTest, FilterOverrideAndUnknownCategoryChooseEachRowsCategory) {
  struct Want {
    std::string id;        // listed Drive id
    std::string override;  // the row's stored override
    std::string category;  // the category guessed at creation
  };
  struct Case {
    const char* what;
    ConsoleFilter filter;
    std::string override_category;
    std::string unknown_as;
    std::vector<Want> want;
  };
  // The Misc file has no system, so the first two cases drop it. The second also shows that the
  // filter is applied before the override: the SNES file passes as SNES and is stored as GBA. In
  // the last two cases the Misc row stores no override, and "Outros" is the category the queue
  // picks by itself.
  const std::vector<Case> cases = {
      {"filter keeps the ticked system",
       std::map<std::string, bool>{{kSnes, true}},
       "",
       "",
       {{"1FileSnes000", kSnes, kSnes}}},
      {"override wins over the folder's system",
       std::map<std::string, bool>{{kSnes, true}},
       kGba,
       "",
       {{"1FileSnes000", kGba, kGba}}},
      {"no filter: unrecognised files take the category asked for",
       std::nullopt,
       "",
       kPs2,
       {{"1FileSnes000", kSnes, kSnes}, {"1FileMisc000", kPs2, kPs2}}},
      {"no filter, nothing asked: the queue's own guess",
       std::nullopt,
       "",
       "",
       {{"1FileSnes000", kSnes, kSnes}, {"1FileMisc000", "", "Outros"}}},
      {"an empty filter filters nothing",
       std::map<std::string, bool>{},
       "",
       "",
       {{"1FileSnes000", kSnes, kSnes}, {"1FileMisc000", "", "Outros"}}},
  };
  Manager& mgr = MakeWithFolders();
  folders_->SetDrive(kDriveId, kMixedDrive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database and list the same links again, so rows pile up and only the
    // difference belongs to this case.
    const int64_t before = RowCount();
    EnqueuedFolder got = mgr.EnqueueGDriveFolder(Context::Background(), kDriveId,
                                                 c.override_category, c.filter, c.unknown_as);
    ASSERT_FALSE(got.error) << got.error->Text();
    // Every row exists when the call returns: created here, resolved later by the workers.
    EXPECT_EQ(RowCount() - before, static_cast<int64_t>(c.want.size()));
    ASSERT_EQ(got.downloads.size(), c.want.size());
    // Comparing by index also checks that the rows come back in listing order.
    for (size_t i = 0; i < c.want.size(); ++i) {
      const db::Download& row = got.downloads[i];
      EXPECT_EQ(row.URL, resolver::GDriveFileURL(c.want[i].id));
      EXPECT_EQ(row.CategoryOverride.value_or(""), c.want[i].override);
      EXPECT_EQ(Row(row.ID).Category.value_or(""), c.want[i].category);
      EXPECT_EQ(row.SourceKind.value_or(""), "gdrive");
    }
  }
}

TEST_F(FolderEnqueueTest, NothingToEnqueueGivesTheFolderKindsMessageAndNoRow) {
  struct Case {
    const char* what;
    std::function<EnqueuedFolder(Manager&)> run;
    std::string want;
  };
  const ConsoleFilter none;
  const ConsoleFilter gba_only = std::map<std::string, bool>{{kGba, true}};
  // The key is present but false, which must count as not chosen: looking only for the key would
  // let the SNES file through.
  const ConsoleFilter snes_unticked = std::map<std::string, bool>{{kSnes, false}};
  const std::vector<Case> cases = {
      {"empty Drive folder",
       [&](Manager& m) {
         return m.EnqueueGDriveFolder(Context::Background(), "1Empty", "", none, "");
       },
       std::string(kEmptyDriveFolder)},
      {"empty web directory",
       [&](Manager& m) { return m.EnqueueWebDir(Context::Background(), kWebLink, "", none, ""); },
       std::string(kEmptyWebFolder)},
      {"empty SMB folder",
       [&](Manager& m) {
         smbfs::Dir empty;
         empty.Name = "Jogos";
         return m.EnqueueSMBDir(Context::Background(), empty, "", none, "");
       },
       std::string(kEmptySmbFolder)},
      {"filter matches no file",
       [&](Manager& m) {
         return m.EnqueueGDriveFolder(Context::Background(), kDriveId, "", gba_only, "");
       },
       std::string(kNothingChosen)},
      {"the only system is unticked",
       [&](Manager& m) {
         return m.EnqueueGDriveFolder(Context::Background(), kDriveId, "", snes_unticked, "");
       },
       std::string(kNothingChosen)},
  };
  Manager& mgr = MakeWithFolders();
  // Scripted as a listing that succeeds with no files, so the message checked comes from the
  // manager and not from a lister error.
  folders_->SetDrive("1Empty", {});
  folders_->SetDrive(kDriveId, kMixedDrive);
  folders_->SetFolder(kWebLink, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnqueuedFolder got = c.run(mgr);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Text(), c.want);
    EXPECT_TRUE(got.downloads.empty());
  }
  // Counted once after the whole loop, so a row left behind by any of the cases would show here.
  EXPECT_EQ(RowCount(), 0);
  // The Drive message carries its inner quotation marks.
  EXPECT_NE(std::string(kEmptyDriveFolder).find("\"qualquer pessoa com o link\""),
            std::string::npos);
}

TEST_F(FolderEnqueueTest, ListingErrorsComeBackAsTheyAreAndOnlyWebListingsHaveALimit) {
  Manager& mgr = MakeWithFolders();
  folders_->SetDriveError(kDriveId, Error("google drive: pasta não encontrada"));
  folders_->SetFolderError(kWebLink, FakeFolderSource::NotWebDir());

  EnqueuedFolder drive =
      mgr.EnqueueGDriveFolder(Context::Background(), kDriveId, "", std::nullopt, "");
  ASSERT_TRUE(drive.error);
  EXPECT_EQ(drive.error->Text(), "google drive: pasta não encontrada");
  // The Drive listing gets the caller's context as it is, and Background has no deadline. The web
  // listing below runs under folder_list_limit, so the lister sees one.
  EXPECT_FALSE(folders_->LastHadDeadline());

  EnqueuedFolder web = mgr.EnqueueWebDir(Context::Background(), kWebLink, "", std::nullopt, "");
  ASSERT_TRUE(web.error);
  // Checks the kind and not just the text: the lister's error must pass through the manager whole,
  // so that callers can still tell it apart.
  EXPECT_TRUE(IsKind(*web.error, resolver::kNotWebDir));
  EXPECT_TRUE(folders_->LastHadDeadline());

  // The caller's end reaches the lister.
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // The listing now holds a file, so neither an empty folder nor the earlier error can explain the
  // failure. Only the cancelled context can, and it reaches the lister through the timeout context
  // made from it.
  folders_->SetFolder(kWebLink, {{"https://roms.example.org/pub/a.sfc", "a.sfc", {"pub"}}});
  EnqueuedFolder ended = mgr.EnqueueWebDir(cancelled, kWebLink, "", std::nullopt, "");
  ASSERT_TRUE(ended.error);
  EXPECT_TRUE(IsKind(*ended.error, kCancelled));
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(FolderEnqueueTest, AnIncompleteListingIsReportedWithItsRows) {
  Manager& mgr = MakeWithFolders();
  folders_->SetFolder(kWebLink, {{"https://roms.example.org/pub/a.sfc", "a.sfc", {"pub"}}});
  // One folder that could not be read, and a listing that stopped early. Neither is an error as
  // long as a file was found.
  folders_->SetFolderGaps(kWebLink, {{"pub/Bad", "HTTP 500"}}, true);
  EnqueuedFolder got = mgr.EnqueueWebDir(Context::Background(), kWebLink, "", std::nullopt, "");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.downloads.size(), 1u);
  // Only the folder's path reaches the result; the "HTTP 500" reason does not.
  EXPECT_EQ(got.skipped, std::vector<std::string>{"pub/Bad"});
  EXPECT_TRUE(got.truncated);

  // Nothing read at all is still the empty-folder error, whatever was skipped.
  const std::string empty = "https://roms.example.org/empty/";
  folders_->SetFolder(empty, {});
  folders_->SetFolderGaps(empty, {{"Pasta/x", "HTTP 500"}}, false);
  EnqueuedFolder none = mgr.EnqueueWebDir(Context::Background(), empty, "", std::nullopt, "");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Text(), kEmptyWebFolder);
}

TEST_F(FolderEnqueueTest, ARowThatCannotBeCreatedStopsTheWalkKeepingEarlierRows) {
  Manager& mgr = MakeWithFolders();
  std::vector<FakeFolderSource::File> files;
  for (int i = 1; i <= 4; ++i) {
    // All four files are valid and name a system, so the trigger is the only thing that can stop
    // the walk.
    files.push_back({fmt::format("https://roms.example.org/pub/{}.sfc", i),
                     fmt::format("{}.sfc", i),
                     {"pub", "SNES"}});
  }
  folders_->SetFolder(kWebLink, files);
  FailInsertsAfter(2);

  EnqueuedFolder got = mgr.EnqueueWebDir(Context::Background(), kWebLink, "", std::nullopt, "");
  ASSERT_TRUE(got.error);
  // The database's own message is kept behind the "create download: " prefix, so both parts are
  // checked.
  EXPECT_TRUE(got.error->Text().starts_with("create download: ")) << got.error->Text();
  EXPECT_NE(got.error->Text().find("disk full"), std::string::npos) << got.error->Text();
  // The third insert failed, so the result holds the first two files in listing order together
  // with the error, and the table holds the same two rows.
  ASSERT_EQ(got.downloads.size(), 2u);
  EXPECT_EQ(got.downloads[0].URL, files[0].url);
  EXPECT_EQ(got.downloads[1].URL, files[1].url);
  EXPECT_EQ(RowCount(), 2);
}

TEST_F(FolderEnqueueTest, ListedNamesReachTheEngineOnlyAsPlainBaseNames) {
  Manager& mgr = MakeWithFolders();
  const std::vector<FakeFolderSource::File> files = {
      {"https://roms.example.org/pub/x1", "../../evil.bin", {"pub"}},
      {"https://roms.example.org/pub/x2", "Jogo (USA).sfc", {"pub", "SNES"}},
  };
  folders_->SetFolder(kWebLink, files);
  for (const auto& f : files) {
    // The spec sets only a kind and the addresses, and those end in x1 and x2. The names the
    // engine receives can therefore come only from the listing.
    resolver::Spec spec;
    spec.Kind = "http";
    spec.DirectURL = f.url;
    spec.OriginalURL = f.url;
    resolver_.Set(f.url, spec);
  }

  EnqueuedFolder got = mgr.EnqueueWebDir(Context::Background(), kWebLink, "", std::nullopt, "");
  ASSERT_FALSE(got.error) << got.error->Text();
  ASSERT_EQ(got.downloads.size(), 2u);
  // The call returns once the rows exist; the workers hand the jobs to the engine later, so the
  // test waits for both before reading them.
  ASSERT_TRUE(engine_.WaitForAdded(2));
  mgr.WaitIdle();

  std::map<std::string, std::string> out_by_link;
  for (const auto& added : engine_.AddedJobs()) {
    // The folder must be the temporary one for both jobs: the "../../" in the first name must not
    // move the download elsewhere.
    EXPECT_EQ(added.options.at("dir"), TempDir().string());
    // Keyed by link, so the check does not depend on the order in which the workers add the jobs.
    out_by_link[added.uri] = added.options.at("out");
  }
  // "../../evil.bin" is cut to its last part, while "Jogo (USA).sfc" keeps its space and brackets,
  // as it is already a plain base name.
  EXPECT_EQ(out_by_link, (std::map<std::string, std::string>{
                             {files[0].url, "evil.bin"},
                             {files[1].url, "Jogo (USA).sfc"},
                         }));
}

TEST_F(FolderEnqueueTest, SmbItemsKeepTheirAddressesAndFolderSystems) {
  Manager& mgr = MakeWithFolders();
  smbfs::Dir dir;
  dir.Name = "Jogos";
  dir.Items = {
      smbfs::Item{.URL = "smb://nas/Jogos/PS2/God%20Hand.iso",
                  .Name = "God Hand.iso",
                  .Path = {"Jogos", "PS2"},
                  .Size = 10},
      smbfs::Item{.URL = "smb://nas/Jogos/Outros/leia.txt",
                  .Name = "leia.txt",
                  .Path = {"Jogos", "Outros"},
                  .Size = 1},
  };
  // With only PS2 ticked, the ISO passes through its PS2 folder and the text file is dropped.
  EnqueuedFolder got = mgr.EnqueueSMBDir(Context::Background(), dir, "",
                                         std::map<std::string, bool>{{kPs2, true}}, "");
  ASSERT_FALSE(got.error) << got.error->Text();
  ASSERT_EQ(got.downloads.size(), 1u);
  // The address keeps its "%20" although the listed name has a plain space: the item's URL is used
  // as given and not rebuilt from the name.
  EXPECT_EQ(got.downloads[0].URL, "smb://nas/Jogos/PS2/God%20Hand.iso");
  EXPECT_EQ(got.downloads[0].SourceKind.value_or(""), "smb");
  EXPECT_EQ(got.downloads[0].CategoryOverride.value_or(""), kPs2);
  // The caller passes the SMB listing in, so the folder lister must not be asked at all.
  EXPECT_TRUE(folders_->Calls().empty());
}

}  // namespace
}  // namespace moxel::queue
