// Local import against a real database file and real folders: a temporary home folder, the
// library below the test folder, and the manager's own follow-up pool.
#include "queue/local_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/title.h"
#include "fileprofile/fileprofile.h"
#include "importer/manifest.h"
#include "importer/manifest_json.h"
#include "queue/manager_test_util.h"
#include "queue/zip_test_helpers.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::Eventually;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;

// Writes the file, making its folder first.
void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  moxel::testing::WriteBytes(path, bytes);
}

// The outside folder really exists beside the home folder, so a refusal there is about its place
// and not about a missing file. Lib() asks the manager, so Make() has to come first.
class LocalImportTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    fs::create_directories(Outside());
  }

  fs::path Outside() const { return tmp_ / "outside"; }
  std::string Lib(const std::string& category) {
    auto dir = mgr_->Dests().DestDir(category);
    EXPECT_TRUE(dir) << dir.error().Text();
    return dir ? *dir : std::string();
  }
  size_t RowCount() {
    // A failed query returns 0 but also fails the test, so it cannot pass for an empty table.
    auto row = db_->QueryRow("SELECT COUNT(*) FROM downloads");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? static_cast<size_t>(row->Int(0)) : 0;
  }
  // A PS3 dump: PS3_GAME/PARAM.SFO and PS3_GAME/USRDIR/EBOOT.BIN, unless told otherwise.
  void MakePS3(const fs::path& dir, bool with_usrdir = true) {
    // Without USRDIR the folder holds only PARAM.SFO, which makes it the incomplete dump of the
    // refusal and scan tests.
    Put(dir / "PS3_GAME" / "PARAM.SFO", "sfo");
    if (with_usrdir) {
      Put(dir / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "eboot");
    }
  }
};

// Covers where an entry may come from: outside by absolute path, by "..", or through a linked
// folder, and a link as the entry itself. None of these may leave a row or a category folder.
TEST_F(LocalImportTest, PathsOutsideTheHomeFolderOrThroughLinksAreRefused) {
  Make();
  Put(Home() / "Game.sfc", "snes rom");
  Put(Outside() / "x.sfc", "outside rom");
  // The first link leads out of the home folder. The second points to a valid file inside it, so
  // that being a link is the only ground for refusing it.
  fs::create_directory_symlink(Outside(), Home() / "link");
  fs::create_symlink(Home() / "Game.sfc", Home() / "alias.sfc");
  const std::string home = Home().string();
  struct Case {
    std::string source;
    std::string want;
  };
  // Messages name the cleaned path, not the resolved one: "~/../outside/x.sfc" is shown without
  // its "..", while "~/link/x.sfc" keeps "link" although it is judged by where the link leads.
  const Case cases[] = {
      {(Outside() / "x.sfc").string(), fmt::format("path not allowed: {} (must be inside {})",
                                                   (Outside() / "x.sfc").string(), home)},
      {"~/../outside/x.sfc", fmt::format("path not allowed: {} (must be inside {})",
                                         (Outside() / "x.sfc").string(), home)},
      {"~/link/x.sfc", fmt::format("path not allowed: {} (must be inside {})",
                                   (Home() / "link" / "x.sfc").string(), home)},
      {"~/alias.sfc", "symlink imports are not allowed"},
      {"~/nothing.sfc", fmt::format("entry not found: {}", (Home() / "nothing.sfc").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto imported = mgr_->ImportLocal(Context::Background(), c.source, "", "copy");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Text(), c.want);
  }
  EXPECT_EQ(RowCount(), 0u);
  // Lib() only computes the path, so asking for it does not create the folder this line expects to
  // be absent.
  EXPECT_FALSE(fs::exists(Lib("ROMs/SNES")));

  {
    // With HOME unset "~/" cannot be expanded to a known place, so the source is given as an
    // absolute path. The file exists and would be accepted otherwise.
    ScopedEnv no_home("HOME", std::nullopt);
    auto imported =
        mgr_->ImportLocal(Context::Background(), (Home() / "Game.sfc").string(), "", "");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Text(), fmt::format("path not allowed: {} (home folder unknown)",
                                                   (Home() / "Game.sfc").string()));
  }
  {
    // A home folder that is itself a link still takes files inside it.
    fs::create_directory_symlink(Home(), tmp_ / "home-link");
    ScopedEnv linked("HOME", (tmp_ / "home-link").string());
    auto imported = mgr_->ImportLocal(Context::Background(), "~/Game.sfc", "", "");
    ASSERT_TRUE(imported) << imported.error().Text();
    // The URL keeps the spelling through the link, while the checks and the copy used the resolved
    // path.
    EXPECT_EQ(imported->URL, "local://" + (tmp_ / "home-link" / "Game.sfc").string());
    EXPECT_EQ(ReadBytes(fs::path(Lib("ROMs/SNES")) / "Game.sfc"), "snes rom");
  }
  // Counts the import through the linked home folder alone; the refusals before it added nothing.
  EXPECT_EQ(RowCount(), 1u);
}

// Each case passes the checks that come before the one it is meant to fail, so its message also
// pins the order of the checks.
TEST_F(LocalImportTest, RefusalsNameTheirCauseAndWriteNothing) {
  Make();
  MakePS3(Home() / "BLUS00001");
  MakePS3(Home() / "BLUS00002", false);
  Put(Home() / "Disc.iso", "iso");
  Put(Home() / "notes.txt", "text");
  Put(Home() / "Game.sfc", "new bytes");
  const fs::path snes = Lib("ROMs/SNES");
  // The library's file has the same name but other bytes, so an overwrite would show in the
  // comparison at the end.
  Put(snes / "Game.sfc", "library bytes");
  struct Case {
    std::string source;
    std::string override_category;
    std::string operation;
    std::string want;
  };
  // The two PS3 override cases show that a wrong category is refused like a missing one. "Copy"
  // shows that operation names are case-sensitive, and the last two that neither operation
  // replaces an existing file.
  const Case cases[] = {
      {"~/BLUS00001", "", "", "PS3 game directories require category_override ROMs/PS3"},
      {"~/BLUS00001", "ROMs/PS2", "", "PS3 game directories require category_override ROMs/PS3"},
      {"~/BLUS00002", "ROMs/PS3", "",
       "incomplete PS3 directory: expected PS3_GAME/PARAM.SFO and PS3_GAME/USRDIR"},
      {"~/Disc.iso", "", "", "entry rejected: .ISO is ambiguous; confirm category_override"},
      {"~/notes.txt", "", "", "entry rejected: " + fileprofile::Detect("notes.txt", false).Reason},
      {"~/Game.sfc", "ROMs/../../.config/autostart", "",
       "invalid category override: ROMs/../../.config/autostart"},
      {"~/Game.sfc", "", "Copy", "invalid import operation \"Copy\": use copy or move"},
      {"~/Game.sfc", "", "copy",
       fmt::format("copy entry: destination already exists: {}", (snes / "Game.sfc").string())},
      {"~/Game.sfc", "", "move",
       fmt::format("move entry: destination already exists: {}", (snes / "Game.sfc").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.override_category + " " + c.operation);
    auto imported =
        mgr_->ImportLocal(Context::Background(), c.source, c.override_category, c.operation);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Text(), c.want);
  }
  EXPECT_EQ(RowCount(), 0u);
  EXPECT_EQ(ReadBytes(snes / "Game.sfc"), "library bytes");
  // Matters for the refused move: the source may be deleted only after its copy has arrived.
  EXPECT_EQ(ReadBytes(Home() / "Game.sfc"), "new bytes");
  // Below the library at tmp_/lib the override "ROMs/../../.config/autostart" would climb two
  // levels and end in tmp_/.config. Both that place and the home folder must stay untouched.
  EXPECT_FALSE(fs::exists(tmp_ / ".config"));
  EXPECT_FALSE(fs::exists(Home() / ".config"));
  // Follow-ups are started only after a row exists, so refusals must not reach the recorder.
  EXPECT_TRUE(followups_->Calls().empty());
}

// Follows a zip through a move with unpacking: both zips disappear, and path, title and manifest
// describe the inner disc image.
TEST_F(LocalImportTest, AZipHoldingADiscIsUnpackedAndRecordedAsThatFile) {
  config_.FetchBoxart = false;
  Make();
  const std::string iso(3000, 'I');
  // The text file comes first in the archive, so taking simply the first member would yield the
  // wrong file.
  ASSERT_NO_FATAL_FAILURE(
      ziptest::WriteZip(Home() / "Some_Game.zip", {{"readme.txt", "r"}, {"Some_Game.iso", iso}}));
  // The override is needed: a disc image without one is refused as ambiguous.
  auto imported = mgr_->ImportLocal(Context::Background(), "~/Some_Game.zip", "ROMs/PS2", "move");
  ASSERT_TRUE(imported) << imported.error().Text();

  const fs::path unpacked = fs::path(Lib("ROMs/PS2")) / "Some_Game.iso";
  EXPECT_EQ(ReadBytes(unpacked), iso);
  EXPECT_FALSE(fs::exists(unpacked.parent_path() / "Some_Game.zip"));
  EXPECT_FALSE(fs::exists(Home() / "Some_Game.zip"));  // moved

  const db::Download& row = *imported;
  // The URL still names the zip the user chose, while the destination names the file taken out of
  // it.
  EXPECT_EQ(row.URL, "local://" + (Home() / "Some_Game.zip").string());
  EXPECT_EQ(row.SourceKind, "local");
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.DestPath, unpacked.string());
  EXPECT_EQ(row.Category, "ROMs/PS2");
  EXPECT_EQ(row.Subdir, "ROMs/PS2");
  EXPECT_EQ(row.CategoryOverride, "ROMs/PS2");
  EXPECT_EQ(row.Filename, assets::CleanTitle("Some_Game.iso"));
  EXPECT_TRUE(row.CompletedAt.has_value());
  // The import writes no byte count, so the column stays at 0 although the file has 3000 bytes.
  EXPECT_EQ(row.TotalBytes, 0);
  // Built afresh from the unpacked file; equality shows that the stored manifest is not the one
  // made for the zip.
  auto manifest = importer::BuildManifest(unpacked);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(row.ImportManifest, importer::ManifestJSON(*manifest));

  const std::vector<std::string> events = TakeEventLines();
  // Exactly one event for the whole import: neither the unpacking nor the removal of the zip
  // announces itself.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], fmt::format("completed {}  {}", row.ID,
                                   Json{{"dest_path", unpacked.string()},
                                        {"category", "ROMs/PS2"},
                                        {"filename", *row.Filename}}
                                       .dump()));
}

// An empty operation must behave as a copy, and a folder must be moved with its whole tree.
TEST_F(LocalImportTest, ACopyKeepsTheSourceAndAPS3FolderArrivesWhole) {
  config_.FetchBoxart = true;
  Make();
  Put(Home() / "Game (USA).sfc", "snes rom");
  MakePS3(Home() / "BLUS00001");
  auto file = mgr_->ImportLocal(Context::Background(), "~/Game (USA).sfc", "", "");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadBytes(Home() / "Game (USA).sfc"), "snes rom");
  EXPECT_EQ(file->DestPath, (fs::path(Lib("ROMs/SNES")) / "Game (USA).sfc").string());
  // ROMs/SNES was found by routing, so the row records no override; only a choice of the user's is
  // stored there.
  EXPECT_FALSE(file->CategoryOverride.has_value());

  auto folder = mgr_->ImportLocal(Context::Background(), "~/BLUS00001", "ROMs/PS3", "move");
  ASSERT_TRUE(folder) << folder.error().Text();
  const fs::path dest = fs::path(Lib("ROMs/PS3")) / "BLUS00001";
  EXPECT_EQ(folder->DestPath, dest.string());
  // The file lies three levels down, so finding it shows that the move covered nested folders.
  EXPECT_EQ(ReadBytes(dest / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), "eboot");
  EXPECT_FALSE(fs::exists(Home() / "BLUS00001"));
  auto manifest = importer::BuildManifest(dest);
  ASSERT_TRUE(manifest);
  // The kind tells a folder's manifest from a single file's; the stored JSON must match one built
  // from the moved folder.
  EXPECT_EQ(manifest->Kind, "game_directory");
  EXPECT_EQ(folder->ImportManifest, importer::ManifestJSON(*manifest));
}

// After the row: the wishlist match, then enrichment for a game file when box art is on, else
// straight to RomM. Nothing ever goes to the share.
TEST_F(LocalImportTest, HandOverGoesToEnrichmentOrRomMButNeverTheShare) {
  const fs::path romm = tmp_ / "romm";
  // Gives the mounted RomM library some content, so that it is not an empty folder.
  fs::create_directories(romm / "existing");
  ASSERT_TRUE(db_->SetSetting("romm_enabled", "true"));
  ASSERT_TRUE(db_->SetSetting("romm_lib_mount", romm.string()));
  // A share is configured on purpose: without a destination, the absence of uploads would prove
  // nothing about local imports.
  ASSERT_TRUE(db_->SetSetting("smb_destino", "smb://127.0.0.1/Jogos"));
  struct Case {
    bool boxart;
    std::string entry;  // under the home folder; a folder is a PS3 dump
    std::string override_category;
    bool enrich;
    std::string romm_dest;  // below the RomM root, when delivered
  };
  // Enrichment needs both box art and a regular file. "Beta.sfc" lacks the first and "BLUS00003"
  // the second, so both go straight to RomM, each below its platform's folder.
  const Case cases[] = {
      {true, "Alpha.sfc", "", true, ""},
      {false, "Beta.sfc", "", false, "snes/Beta.sfc"},
      {true, "BLUS00003", "ROMs/PS3", false, "playstation-3/BLUS00003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The previous manager is closed before its recorder and settings are replaced, so late
    // follow-ups cannot mix with the next case. In the first round there is none yet.
    if (mgr_) mgr_->Close();
    config_.FetchBoxart = c.boxart;
    followups_ = std::make_shared<RecordingFollowups>();
    Make();
    if (c.override_category == "ROMs/PS3") {
      MakePS3(Home() / c.entry);
    } else {
      Put(Home() / c.entry, "rom " + c.entry);
    }
    auto row = mgr_->ImportLocal(Context::Background(), "~/" + c.entry, c.override_category, "");
    ASSERT_TRUE(row) << row.error().Text();
    const int64_t id = row->ID;
    // Read from the row because the title is the cleaned name, which can differ from the file
    // name.
    const std::string title = *row->Filename;
    // Follow-ups run after ImportLocal has returned, so the test waits for the call instead of
    // looking once.
    EXPECT_TRUE(Eventually([&] { return followups_->Has(fmt::format("match {} {}", id, title)); }));
    if (c.enrich) {
      EXPECT_TRUE(Eventually([&] {
        return followups_->Has(fmt::format("enrich {} {} {}", id, *row->DestPath, *row->Category));
      }));
    } else {
      EXPECT_TRUE(Eventually([&] {
        // Here the real delivery runs, so it is seen in the database and not in the recorder.
        auto dest = db_->GetRomMDest(id);
        return dest && *dest == (romm / c.romm_dest).string();
      }));
      mgr_->Close();  // the pool is drained: nothing further can follow
      for (const std::string& call : followups_->Calls()) {
        EXPECT_FALSE(call.starts_with("enrich ")) << call;
      }
    }
    EXPECT_FALSE(followups_->Has(fmt::format("share {}", id)));
    // The recorder shows only calls to follow-ups; an empty table also rules out an upload queued
    // some other way.
    auto records = db_->QueryRow("SELECT COUNT(*) FROM smb_envios");
    ASSERT_TRUE(records) << records.error().Text();
    EXPECT_EQ(records->Int(0), 0);
  }
}

// Covers the filter by extension, the hiding of names the library holds, the verdict on PS3
// folders, the JSON form and the age limit of the cached names.
TEST_F(LocalImportTest, AScanListsImportableEntriesAndHidesNamesTheLibraryHolds) {
  Make();
  const fs::path dl = Home() / "Downloads";
  fs::create_directories(dl);
  Put(dl / "Zeta.sfc", "zeta");
  Put(dl / "Held.sfc", "held");
  Put(dl / "Disc.iso", "iso");
  Put(dl / "readme.txt", "text");
  ASSERT_NO_FATAL_FAILURE(ziptest::WriteZip(dl / "Packed.zip", {{"Packed.iso", "iso bytes"}}));
  MakePS3(dl / "BLUS00001");
  MakePS3(dl / "BLUS00002", false);
  // "Held.sfc" sits somewhere else in the library, under another category.
  Put(fs::path(Lib("ROMs/GBA")) / "deep" / "Held.sfc", "other");
  // A link loop under the library root must not hang the walk.
  fs::create_directories(tmp_ / "lib" / "loop");
  fs::create_directory_symlink(tmp_ / "lib" / "loop", tmp_ / "lib" / "loop" / "again");

  auto scanned = mgr_->ScanDir("~/Downloads");
  ASSERT_TRUE(scanned) << scanned.error().Text();
  std::vector<std::string> names;
  for (const ScanEntry& e : *scanned) names.push_back(e.name);
  // Sorted by name. "readme.txt" is missing for its extension and "Held.sfc" because the library
  // has that name, even though in another category and a deeper folder.
  EXPECT_EQ(names, (std::vector<std::string>{"BLUS00001", "BLUS00002", "Disc.iso", "Packed.zip",
                                             "Zeta.sfc"}));
  // A missing name yields an empty entry, whose empty validation list would satisfy the check on
  // "Packed.zip"; the comparison of names above rules that out.
  const auto by_name = [&](const std::string& name) {
    for (const ScanEntry& e : *scanned) {
      if (e.name == name) return e;
    }
    return ScanEntry{};
  };
  const ScanEntry complete = by_name("BLUS00001");
  EXPECT_EQ(complete.entry_type, "game_directory");
  EXPECT_EQ(complete.category, "ROMs/PS3");
  EXPECT_TRUE(complete.valid);
  EXPECT_EQ(complete.reason, "estrutura PS3_GAME mínima confirmada");
  // An incomplete dump is still listed, marked as not valid and with the reason, rather than left
  // out.
  const ScanEntry incomplete = by_name("BLUS00002");
  EXPECT_FALSE(incomplete.valid);
  EXPECT_EQ(incomplete.reason, "diretório incompleto: falta PS3_GAME/PARAM.SFO ou PS3_GAME/USRDIR");
  EXPECT_EQ(by_name("Disc.iso").pending_validations,
            std::vector<std::string>{"confirmar categoria; PS3 e PS Vita aceitam este formato"});
  // The confirmation depends on the listed extension, so the disc image inside the zip does not
  // ask for one.
  EXPECT_TRUE(by_name("Packed.zip").pending_validations.empty());
  const ScanEntry zeta = by_name("Zeta.sfc");
  EXPECT_EQ(zeta.path, (dl / "Zeta.sfc").string());
  // The length of "zeta", the bytes written above.
  EXPECT_EQ(zeta.size, 4);
  EXPECT_EQ(zeta.entry_type, "regular_file");
  EXPECT_EQ(zeta.category, "ROMs/SNES");
  EXPECT_TRUE(zeta.valid);
  // Compares the whole text to pin the order of the keys and the empty list written as []. Path,
  // origin and reason go through Json so that they are quoted and escaped the same way.
  EXPECT_EQ(
      ScanEntryJson(zeta).dump(),
      fmt::format("{{\"name\":\"Zeta.sfc\",\"path\":{},\"size\":4,\"entry_type\":"
                  "\"regular_file\",\"category\":\"ROMs/SNES\",\"origin\":{},\"reason\":{},"
                  "\"valid\":true,\"pending_validations\":[]}}",
                  Json(zeta.path).dump(), Json(zeta.origin).dump(), Json(zeta.reason).dump()));

  // A file that reaches the library shows up as held only once the names are more than 30 s old.
  Put(fs::path(Lib("ROMs/SNES")) / "Zeta.sfc", "zeta");
  auto cached = mgr_->ScanDir(dl.string());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 5u);
  // The test's clock moves, no real time passes. The age counts from the first scan: 29 s is below
  // the limit, and 2 s more makes 31 s, which forces a new walk that finds "Zeta.sfc" and leaves
  // four entries.
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(mgr_->ScanDir(dl.string())->size(), 5u);
  now_ += std::chrono::seconds(2);
  auto fresh = mgr_->ScanDir(dl.string());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 4u);
}

// The same boundary as for imports, applied to the folder itself: for "~/away" the link is the
// last component, and it is followed before the check.
TEST_F(LocalImportTest, AScanStaysInsideTheHomeFolder) {
  Make();
  fs::create_directory_symlink(Outside(), Home() / "away");
  struct Case {
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {Outside().string(), fmt::format("directory not allowed: {} (must be inside {})",
                                       Outside().string(), Home().string())},
      {"~/away", fmt::format("directory not allowed: {} (must be inside {})",
                             (Home() / "away").string(), Home().string())},
      {"~/../outside", fmt::format("directory not allowed: {} (must be inside {})",
                                   Outside().string(), Home().string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto scanned = mgr_->ScanDir(c.folder);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().Text(), c.want);
  }
  // A missing folder inside the home folder gets the error of opening it, not a refusal. Only the
  // path is looked for, since the cause is worded by the system.
  auto missing = mgr_->ScanDir("~/Downloads");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find((Home() / "Downloads").string()), std::string::npos);
  // HOME stays unset until the test ends, so nothing after this line may rely on "~/".
  ScopedEnv no_home("HOME", std::nullopt);
  auto unknown = mgr_->ScanDir(Home().string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            fmt::format("directory not allowed: {} (home folder unknown)", Home().string()));
}

TEST(LocalImportPartsTest, HomeExpansionAndTheScansExtensions) {
  // Only a leading "~/" is replaced. "~other/x" does not look up another user's home folder, and a
  // "~" further along is an ordinary name.
  EXPECT_EQ(ExpandHome("~/a/b.sfc", "/home/u"), "/home/u/a/b.sfc");
  EXPECT_EQ(ExpandHome("~", "/home/u"), "~");
  EXPECT_EQ(ExpandHome("~other/x", "/home/u"), "~other/x");
  EXPECT_EQ(ExpandHome("/abs/~/x", "/home/u"), "/abs/~/x");
  // The list mixes extensions of the file profiles with the five extra ones the scan adds.
  for (const char* ext : {".sfc", ".iso", ".pkg", ".rap", ".rif", ".nca", ".nso", ".zip"}) {
    EXPECT_TRUE(ScannedExtension(ext)) << ext;
  }
  // ".SFC" fails although ".sfc" is known, because the lookup expects lower case; the empty text
  // stands for a name without an extension.
  for (const char* ext : {".txt", "", ".SFC", ".jpg"}) {
    EXPECT_FALSE(ScannedExtension(ext)) << ext;
  }
  // The explicit rule of an override also takes the category's on-request extensions.
  EXPECT_TRUE(ValidImportForCategory("ROMs/Genesis", "ROMs/Genesis", "Sonic.bin", 0));
  // Same file, category and size as above, so the missing override alone makes the difference.
  EXPECT_FALSE(ValidImportForCategory("", "ROMs/Genesis", "Sonic.bin", 0));
}

}  // namespace
}  // namespace moxel::queue
