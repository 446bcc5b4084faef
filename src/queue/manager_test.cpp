/*
 * Drives a Manager against a fake engine, a resolver with a gate and a database, and checks the
 * rows, events and engine jobs that result. A test adjusts the config or ManagerDeps, calls Make,
 * queues links and then calls WaitIdle, so that the workers have finished before rows are read.
 * Closing the resolver's gate holds workers in the middle of a resolution, which exposes the state
 * before their first write. The engine numbers jobs in the order they are added, so Gid(1) is the
 * first job of a test. Event lines are compared as a whole list, so an extra event fails a test as
 * much as a missing one.
 */
#include "queue/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "queue/manager_test_util.h"
#include "testing/fake_http_server.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::ReadBytes;
using testing::WriteBytes;

// Original and direct URL start out equal; a test that needs them apart, or another kind, edits
// the returned spec before giving it to the resolver.
resolver::Spec HttpSpec(const std::string& url, const std::string& hint = "",
                        const std::string& title = "") {
  resolver::Spec spec;
  spec.Kind = "http";
  spec.DirectURL = url;
  spec.OriginalURL = url;
  spec.FilenameHint = hint;
  spec.Title = title;
  return spec;
}

// The queue's artwork fetcher: on the configured cache folder, with the shipped guard (a loopback
// address is refused before any request), and closed with the manager.
TEST_F(ManagerTest, AssetsFetcherOnTheCacheFolderClosedWithTheManager) {
  // Set before Make, so that the fetcher can take its folder from the configuration.
  config_.CacheDir = (tmp_ / "cache").string();
  Make();
  const std::shared_ptr<assets::Fetcher> fetcher = mgr_->Assets();
  ASSERT_NE(fetcher, nullptr);
  EXPECT_EQ(fetcher->CacheDir(), tmp_ / "cache");
  testing::FakeHttpServer local;
  // The file is really served, so the failure below cannot come from a missing page.
  local.ServeText("/x.png", "image");
  Status refused =
      fetcher->DownloadFile(Context::Background(), local.Url("/x.png"), tmp_ / "x.png");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("endereço interno bloqueado"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(local.RequestCount(), 0u);
  // Checked before Close as well, so that the later check shows Close to be what ends the
  // fetcher's context.
  EXPECT_FALSE(fetcher->OwnContext().Done());
  mgr_->Close();
  EXPECT_TRUE(fetcher->OwnContext().Done());
}

// A caller's override wins over the guess made from the link: x.sfc with ROMs/PSX gives ROMs/PSX,
// without it ROMs/SNES, and x.iso falls to Outros. The result lands in both Category and Subdir,
// while CategoryOverride holds only what the caller passed, empty in the last two cases.
TEST_F(ManagerTest, EnqueueReturnsTheGuessedCategory) {
  struct Case {
    std::string link;
    std::string override_category;
    std::string want;
  };
  const Case cases[] = {
      {"https://files.example/x.sfc", "ROMs/PSX", "ROMs/PSX"},
      {"https://files.example/x.sfc", "", "ROMs/SNES"},
      {"https://files.example/x.iso", "", "Outros"},
  };
  Make();
  resolver_.Close();  // the rows stay as EnqueueHinted left them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " / " + c.override_category);
    auto row = mgr_->EnqueueHinted(Context::Background(), c.link, c.override_category, "", false);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Category.value_or(""), c.want);
    EXPECT_EQ(row->Subdir.value_or(""), c.want);
    EXPECT_EQ(row->URL, c.link);
    EXPECT_EQ(row->SourceKind.value_or(""), "http");
    EXPECT_EQ(row->CategoryOverride.value_or(""), c.override_category);
    EXPECT_FALSE(row->GID);
  }
  // The gate opens before WaitIdle, which would otherwise wait for workers that are still held in
  // the resolver.
  resolver_.Open();
  mgr_->WaitIdle();
}

// Names and the wishlist link given with the link are in the row before a worker takes it: the
// resolver is held, so no worker has written a name yet when the row is read back.
TEST_F(ManagerTest, EnqueueOptionsAreWrittenBeforeTheWorkerRuns) {
  Make();
  ASSERT_TRUE(db_->InsertWishlistItem("Chrono Trigger", "snes", "", "chrono trigger"));
  ASSERT_TRUE(db_->InsertWishlistItem("Done Game", "snes", "", "done game"));
  // Item 2 is skipped so that linking it can be compared with linking a pending item: the pending
  // one moves to downloading and gets the row's id, while the skipped one keeps its status and
  // gets no DownloadID.
  ASSERT_TRUE(db_->UpdateWishlistStatus(2, "skipped", std::nullopt));
  struct Case {
    EnqueueOptions options;
    std::string want_filename, want_subdir, want_wish1, want_wish2;
  };
  // The cases share one database and their order matters. Only the last one links item 1, so the
  // earlier ones can still expect it to be pending.
  const Case cases[] = {
      {{}, "", "ROMs/SNES", "pending", "skipped"},
      {{.file_name = "Chrono Trigger", .subdir = "snes"},
       "Chrono Trigger",
       "snes",
       "pending",
       "skipped"},
      {{.file_name = "Done Game", .wishlist_id = 2},
       "Done Game",
       "ROMs/SNES",
       "pending",
       "skipped"},
      {{.wishlist_id = 1}, "", "ROMs/SNES", "downloading", "skipped"},
  };
  resolver_.Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_filename + " / " + c.want_subdir + " / " + c.want_wish1);
    auto row = mgr_->EnqueueHinted(Context::Background(), "https://files.example/x.sfc", "", "",
                                   false, c.options);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Filename.value_or(""), c.want_filename);
    // A subdir in the options replaces Subdir alone: with "snes" the row still gets the guessed
    // category ROMs/SNES.
    EXPECT_EQ(row->Category.value_or(""), "ROMs/SNES");
    EXPECT_EQ(row->Subdir.value_or(""), c.want_subdir);
    auto first = db_->GetWishlistItem(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, c.want_wish1);
    if (c.want_wish1 == "downloading") {
      EXPECT_EQ(first->DownloadID.value_or(0), row->ID);
    }
    auto second = db_->GetWishlistItem(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Status, c.want_wish2);
    EXPECT_FALSE(second->DownloadID);
  }
  resolver_.Open();
  mgr_->WaitIdle();
}

// A batch's rows are all stored before any worker resolves one; a link that fails its checks or
// its insert is reported in its place, and the batch goes on past it or stops there.
TEST_F(ManagerTest, EnqueueManyStoresTheWholeBatchBeforeAnyWorkerRuns) {
  const std::vector<EnqueueLink> links = {
      {.link = "https://files.example/1.sfc"},
      {.link = "https://files.example/2.sfc", .category_override = "ROMs/../x"},
      {.link = "https://files.example/refused.sfc"},
      {.link = "https://files.example/4.sfc", .filename_hint = "four.sfc"},
  };
  struct Case {
    OnFailure on_failure;
    std::vector<std::string> want;  // per result: the row's URL, or the start of its error
    std::vector<std::string> want_stored;
  };
  // The second link fails its category check and the third fails on insertion, through the trigger
  // below. With kGoOn all four links get a result and two rows are stored. With kStop the results
  // end with the first failure, which leaves two results and one row.
  const Case cases[] = {
      {OnFailure::kGoOn,
       {"https://files.example/1.sfc", "invalid category override: ROMs/../x",
        "create download: ", "https://files.example/4.sfc"},
       {"https://files.example/1.sfc", "https://files.example/4.sfc"}},
      {OnFailure::kStop,
       {"https://files.example/1.sfc", "invalid category override: ROMs/../x"},
       {"https://files.example/1.sfc"}},
  };
  std::mutex mu;
  std::vector<int64_t> rows_seen;  // the rows stored when each resolution began
  Make([&](ManagerDeps& deps) {
    deps.resolve = [&](const Context&, const std::string&, const std::string&) {
      // The count tells when the workers were let in: had one started in the middle of the first
      // batch, it could have seen one row instead of two.
      auto count = db_->QueryRow("SELECT count(*) FROM downloads");
      // Several workers can resolve at the same time, so the counts are collected under a lock.
      std::lock_guard lock(mu);
      rows_seen.push_back(count ? count->Int(0) : -1);
      // The failure ends the work on a row without an engine job, yet leaves the row in the table
      // for the query further down.
      return Result<resolver::Spec>(Fail("not resolved in this test"));
    };
  });
  // Lets the third link pass the manager's own checks and fail only in the database. SQLite keeps
  // a TEMP trigger private to the connection that created it, so the manager's inserts have to run
  // on this same connection for it to fire.
  MustExec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON downloads WHEN NEW.url LIKE '%refused%' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_failure == OnFailure::kStop ? "stop" : "go on");
    MustExec("DELETE FROM downloads");
    {
      std::lock_guard lock(mu);
      rows_seen.clear();
    }
    auto got = mgr_->EnqueueMany(Context::Background(), links, c.on_failure);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (got[i]) {
        EXPECT_EQ(got[i]->URL, c.want[i]);
        // Holds even though a worker may already have failed the stored row: the result shows the
        // row as it was when it was queued.
        EXPECT_EQ(got[i]->Status, "queued");
        EXPECT_EQ(got[i]->Category.value_or(""), "ROMs/SNES");
      } else {
        EXPECT_TRUE(got[i].error().Text().starts_with(c.want[i])) << got[i].error().Text();
      }
    }
    // Lets the remaining resolutions finish, so that rows_seen has its final length when it is
    // compared.
    mgr_->WaitIdle();
    std::vector<std::string> stored;
    auto rows = db_->Query("SELECT url FROM downloads ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const db::Row& r : *rows) stored.push_back(r.Text(0));
    EXPECT_EQ(stored, c.want_stored);
    std::lock_guard lock(mu);
    // One entry per stored row, each equal to the batch's total: {2, 2} for the first case and {1}
    // for the second.
    EXPECT_EQ(rows_seen, std::vector<int64_t>(c.want_stored.size(),
                                              static_cast<int64_t>(c.want_stored.size())));
  }
}

// The title wins over the hint, and the name is cleaned before it is stored: "Some Game (USA) [!]"
// becomes "Some Game", and "0042 - Other Game (Europe).sfc" loses its number, region and
// extension. The long hexadecimal title and "12345.bin" are kept as they came. With neither title
// nor hint, Filename stays empty.
TEST_F(ManagerTest, StartedJobRowIsActiveWithTitleAndNoCategory) {
  struct Case {
    std::string title;
    std::string hint;
    std::string want_filename;
  };
  const Case cases[] = {
      {"Some Game (USA) [!]", "other.sfc", "Some Game"},
      {"", "0042 - Other Game (Europe).sfc", "Other Game"},
      {"d41d8cd98f00b204e9800998ecf8427e", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"", "12345.bin", "12345.bin"},
      {"", "", ""},
  };
  Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.hint);
    const std::string link = fmt::format("https://files.example/{}.sfc", ++n);
    resolver_.Set(link, HttpSpec(link + "?direct", c.hint, c.title));
    auto row = mgr_->EnqueueHinted(Context::Background(), link, "", "", false);
    ASSERT_TRUE(row) << row.error().Text();
    mgr_->WaitIdle();

    const db::Download got = Row(row->ID);
    EXPECT_EQ(got.Status, "active");
    EXPECT_EQ(got.GID.value_or(""), FakeEngine::Gid(n));
    EXPECT_EQ(got.Filename.value_or(""), c.want_filename);
    EXPECT_EQ(got.TempPath.value_or(""), TempDir().string());
    // The guess that EnqueueHinted returns is absent from the started row. The category is there
    // again after completion, as the tests with finished jobs show.
    EXPECT_EQ(got.Category.value_or(""), "");
    EXPECT_EQ(got.Subdir.value_or(""), "");
    // Turning active sends no event of its own; the row's status is the only sign of it.
    EXPECT_EQ(TakeEventLines(),
              (std::vector<std::string>{fmt::format("resolving {}  -", row->ID)}));
  }
  const auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), std::size(cases));
  // The engine receives the spec's DirectURL instead of the queued link, and the hint as the
  // output name. The title only affects the name in the row.
  EXPECT_EQ(added[0].uri, "https://files.example/1.sfc?direct");
  EXPECT_EQ(added[0].options,
            (aria2::OptionMap{{"dir", TempDir().string()}, {"out", "other.sfc"}}));
}

// The caller's hint takes precedence over the resolver's and is cut to its last path component, so
// "../x/Game.sfc" becomes "Game.sfc" and cannot steer the output out of the download folder. The
// row's name then loses the extension too.
TEST_F(ManagerTest, CallerHintIsReducedBeforeTheEngineSeesIt) {
  Make();
  const std::string link = "https://files.example/list/";
  resolver_.Set(link, HttpSpec(link + "f", "from-resolver.bin"));
  auto row = mgr_->EnqueueHinted(Context::Background(), link, "", "../x/Game.sfc", false);
  ASSERT_TRUE(row);
  mgr_->WaitIdle();
  const auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].options.at("out"), "Game.sfc");
  EXPECT_EQ(Row(row->ID).Filename.value_or(""), "Game");
}

// The source kind is taken from the link itself, before the resolver answers with a spec of kind
// torrent. The first engine job fetches metadata only, so the row has its GID but rests in
// fetching_metadata instead of turning active.
TEST_F(ManagerTest, MagnetRowWaitsForItsMetadata) {
  Make();
  const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  resolver::Spec spec = HttpSpec(link);
  spec.Kind = "torrent";
  resolver_.Set(link, spec);
  auto row = mgr_->Enqueue(Context::Background(), link, "", true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SourceKind.value_or(""), "magnet");
  mgr_->WaitIdle();
  const db::Download got = Row(row->ID);
  EXPECT_EQ(got.Status, "fetching_metadata");
  EXPECT_EQ(got.GID.value_or(""), FakeEngine::Gid(1));
  const auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].options.at("bt-metadata-only"), "true");
}

// The stored cookie goes out by host, not by a text match on the link. The second link has
// archive.org in its path only, and sending the header there would hand the login to another
// server.
TEST_F(ManagerTest, ArchiveCookieReadFromTheSettings) {
  ASSERT_TRUE(db_->SetSetting("archiveorg_cookies", "logged-in-user=me"));
  Make();
  const std::string good = "https://archive.org/download/item/Game.sfc";
  const std::string elsewhere = "https://mirror.example/archive.org/Game.sfc";
  resolver_.Set(good, HttpSpec(good));
  resolver_.Set(elsewhere, HttpSpec(elsewhere));
  ASSERT_TRUE(mgr_->Enqueue(Context::Background(), good, "", false));
  // Waiting between the two links fixes the order of the engine's jobs, which the indexes below
  // depend on.
  mgr_->WaitIdle();
  ASSERT_TRUE(mgr_->Enqueue(Context::Background(), elsewhere, "", false));
  mgr_->WaitIdle();
  const auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].options.at("header"), "Cookie: logged-in-user=me");
  EXPECT_FALSE(added[1].options.contains("header"));
}

// An override is checked before a row is written or the resolver is asked, so a refusal leaves
// nothing to clean up. ROMs/../x is refused for its dot-dot component, although it would still end
// up inside the library.
TEST_F(ManagerTest, OverrideLeavingTheLibraryCreatesNoRow) {
  Make();
  // The last entry passes its length, 8, because a string built from the literal alone would stop
  // at the NUL and test the harmless "ROMs/a".
  const std::string cases[] = {"/abs", "ROMs/../x", "ROMs/../../.config/autostart", "a\\b",
                               std::string("ROMs/a\0b", 8)};
  for (const std::string& override_category : cases) {
    SCOPED_TRACE(override_category);
    auto row = mgr_->EnqueueHinted(Context::Background(), "https://files.example/x.sfc",
                                   override_category, "", false);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().Text(), "invalid category override: " + override_category);
  }
  auto rows = db_->ListDownloads("", 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(resolver_.Calls().empty());
}

// A failure in either stage ends the same way: status error, the cause's own text in both the row
// and the event, no GID, and the linked wishlist item released so that it is not left waiting for
// this download.
TEST_F(ManagerTest, FailedResolutionOrEngineStartEndsInError) {
  struct Case {
    const char* name;
    bool resolve_fails;
    std::string want;
  };
  const Case cases[] = {
      {"resolution", true, "mega: arquivo não encontrado (o link pode ter sido apagado)"},
      {"engine start", false, "engine refused the link"},
  };
  Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = fmt::format("https://files.example/{}.sfc", ++n);
    if (c.resolve_fails) {
      resolver_.Set(link, std::unexpected(Error(c.want)));
    } else {
      resolver_.Set(link, HttpSpec(link));
      // Armed before the link is queued, since a worker may reach the engine before EnqueueHinted
      // returns.
      engine_.FailNext(FakeEngine::Op::kAddURI, Error(c.want));
    }
    auto row = mgr_->EnqueueHinted(Context::Background(), link, "", "", false);
    ASSERT_TRUE(row);
    mgr_->WaitIdle();

    const db::Download got = Row(row->ID);
    EXPECT_EQ(got.Status, "error");
    EXPECT_EQ(got.ErrorMessage.value_or(""), c.want);
    EXPECT_FALSE(got.GID);
    EXPECT_TRUE(followups_->Has(fmt::format("release {}", row->ID)));
    EXPECT_EQ(TakeEventLines(),
              (std::vector<std::string>{
                  fmt::format("resolving {}  -", row->ID),
                  fmt::format("error {}  {}", row->ID, Json{{"error", c.want}}.dump())}));
  }
}

// One link gives three rows. Items 2 and 3 get rows of their own, which inherit the override
// "Fotos" and keep distinct URLs through their "#moxel-item=" suffix. The row returned to the
// caller is the main file's; its job is added last and therefore has Gid(3).
TEST_F(ManagerTest, ExtrasGetRowsAndStartBeforeTheMainFile) {
  Make();
  const std::string link = "https://social.example/post/1";
  resolver::Spec main = HttpSpec("https://cdn.example/main.jpg", "main.jpg");
  main.Kind = "social";
  main.OriginalURL = link;
  main.Capa = "https://cdn.example/cover.jpg";
  for (int i = 2; i <= 3; ++i) {
    resolver::Spec extra = HttpSpec(fmt::format("https://cdn.example/{}.jpg", i));
    extra.Kind = "social";
    extra.OriginalURL = fmt::format("{}#moxel-item={}", link, i);
    main.Extras.push_back(extra);
  }
  resolver_.Set(link, main);
  auto row = mgr_->EnqueueHinted(Context::Background(), link, "Fotos", "", false);
  ASSERT_TRUE(row);
  mgr_->WaitIdle();

  const auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].uri, "https://cdn.example/2.jpg");
  EXPECT_EQ(added[1].uri, "https://cdn.example/3.jpg");
  EXPECT_EQ(added[2].uri, "https://cdn.example/main.jpg");

  auto rows = db_->ListDownloads("", 100, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::vector<int64_t> extra_ids;
  for (const db::Download& r : *rows) {
    if (r.ID == row->ID) continue;
    extra_ids.push_back(r.ID);
    EXPECT_EQ(r.SourceKind.value_or(""), "social");
    EXPECT_EQ(r.CategoryOverride.value_or(""), "Fotos");
    EXPECT_EQ(r.Status, "active");
  }
  ASSERT_EQ(extra_ids.size(), 2u);
  std::sort(extra_ids.begin(), extra_ids.end());  // the list comes newest first
  EXPECT_EQ(Row(extra_ids[0]).URL, link + "#moxel-item=2");
  EXPECT_EQ(Row(extra_ids[0]).GID.value_or(""), FakeEngine::Gid(1));
  EXPECT_EQ(Row(row->ID).GID.value_or(""), FakeEngine::Gid(3));
  // The main row is announced first even though its job is added last; the extras follow in item
  // order.
  EXPECT_EQ(TakeEventLines(), (std::vector<std::string>{
                                  fmt::format("resolving {}  -", row->ID),
                                  fmt::format("resolving {}  -", extra_ids[0]),
                                  fmt::format("resolving {}  -", extra_ids[1]),
                              }));
  // Only the item with a cover asks for one, naming the link's site.
  const auto calls = followups_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with(fmt::format("cover {} https://cdn.example/cover.jpg", row->ID)))
      << calls[0];
}

// A file the engine reports finished: completion needs it in TempDir.
aria2::DownloadStatus Finished(const std::string& gid, const fs::path& file) {
  aria2::DownloadStatus st;
  st.GID = gid;
  st.Status = "complete";
  // The size is read from disk, so the file must be written before this is called; fs::file_size
  // throws when it is missing.
  st.TotalLength = st.CompletedLength = static_cast<int64_t>(fs::file_size(file));
  st.Files.push_back(
      {.Index = 1, .Path = file.string(), .Length = st.TotalLength, .Selected = true});
  return st;
}

// The engine reports the job as finished from the start, and the hook polls at each write the
// worker makes while starting it. A pass that completed the row too early would have its result
// overwritten by the worker's later writes, for example by a return to active.
TEST_F(ManagerTest, PollBetweenStartWritesCannotCompleteEarly) {
  const fs::path file = TempDir() / "Quick Game.sfc";
  WriteBytes(file, std::string(4096, 'r'));
  // Prepared before the job exists; it matches because the first job added will be given Gid(1).
  engine_.AddPass({.stopped = FakeEngine::StatusList{Finished(FakeEngine::Gid(1), file)}});
  std::vector<std::string> seen;
  Make([&](ManagerDeps& deps) {
    deps.start_write_hook = [&](int64_t id, std::string_view step) {
      mgr_->Poll(Context::Background());
      // The status is read after the poll, so an entry pairs a step with what the pass did there:
      // "gid completed" means that the row was completed as soon as its GID was stored.
      seen.push_back(fmt::format("{} {}", step, Row(id).Status));
    };
  });
  const std::string link = "https://files.example/Quick%20Game.sfc";
  resolver_.Set(link, HttpSpec(link, "Quick Game.sfc"));
  auto row = mgr_->EnqueueHinted(Context::Background(), link, "", "", false);
  ASSERT_TRUE(row);
  mgr_->WaitIdle();

  // Until the GID is stored no pass finds the row; the pass after it completes the row, and
  // nothing is written after that.
  EXPECT_EQ(seen, (std::vector<std::string>{"fetching_metadata fetching_metadata", "active active",
                                            "meta active", "gid completed"}));
  const db::Download got = Row(row->ID);
  EXPECT_EQ(got.Status, "completed");
  EXPECT_EQ(got.Category.value_or(""), "ROMs/SNES");
  ASSERT_TRUE(got.DestPath);
  // Together with the check that the source is gone, this shows that completion moved the file out
  // of TempDir.
  EXPECT_TRUE(fs::is_regular_file(*got.DestPath));
  EXPECT_FALSE(fs::exists(file));
}

// No pass ever sees this job running: the first one to find the row already reports it complete.
// The category, cleared when the job started, must therefore be filled in by completion itself.
TEST_F(ManagerTest, JobFinishedAtOnceEndsCompletedWithItsCategory) {
  const fs::path file = TempDir() / "Fast.sfc";
  WriteBytes(file, std::string(2048, 'f'));
  Make();
  const std::string link = "https://files.example/Fast.sfc";
  resolver_.Set(link, HttpSpec(link, "Fast.sfc"));
  auto row = mgr_->EnqueueHinted(Context::Background(), link, "", "", false);
  ASSERT_TRUE(row);
  mgr_->WaitIdle();
  // Added only after WaitIdle, when the worker has stored the GID and makes no more writes to the
  // row.
  engine_.AddPass({.stopped = FakeEngine::StatusList{Finished(FakeEngine::Gid(1), file)}});
  mgr_->Poll(Context::Background());

  const db::Download got = Row(row->ID);
  EXPECT_EQ(got.Status, "completed");
  EXPECT_EQ(got.Category.value_or(""), "ROMs/SNES");
  EXPECT_EQ(got.Filename.value_or(""), "Fast");
}

// Resume succeeds here but must leave the status alone. Writing "active" without looking at the
// row would undo a completion that arrived just before the user's request.
TEST_F(ManagerTest, ResumeNeverReopensAFinishedRow) {
  Make();
  const std::string gid = FakeEngine::Gid(300);
  const int64_t id = AddRow("completed", gid);
  engine_.SetStatus(gid, Job(gid, "complete"));
  ASSERT_TRUE(mgr_->Resume(Context::Background(), gid));
  EXPECT_EQ(Row(id).Status, "completed");
}

// Pause and Resume keep the same order: the engine first, then the row, then the event. If the
// engine refuses, its error is returned and the row stays as it was. If the engine acts but no row
// has the GID, the call still fails and sends no event.
TEST_F(ManagerTest, PauseAndResume) {
  struct Case {
    const char* name;
    FakeEngine::Op op;
    Status (Manager::*call)(const Context&, const std::string&);
    std::string status;
    std::string event;
  };
  const Case cases[] = {
      {"pause", FakeEngine::Op::kPause, &Manager::Pause, "paused", "paused"},
      {"resume", FakeEngine::Op::kUnpause, &Manager::Resume, "active", "resumed"},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offsets 100 and 200 keep the GIDs with a row apart from the orphans used further down.
    const std::string gid = FakeEngine::Gid(static_cast<uint64_t>(c.op) + 100);
    // Starting from queued makes both outcomes, paused and active, a visible change.
    const int64_t id = AddRow("queued", gid);
    engine_.SetStatus(gid, Job(gid, "waiting"));

    // Refuses a single call, so the same GID can be tried again below and succeed.
    engine_.FailNext(c.op, Error("engine says no"));
    auto failed = ((*mgr_).*c.call)(Context::Background(), gid);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "engine says no");
    EXPECT_EQ(Row(id).Status, "queued");
    EXPECT_TRUE(TakeEvents().empty());

    ASSERT_TRUE(((*mgr_).*c.call)(Context::Background(), gid));
    EXPECT_EQ(Row(id).Status, c.status);
    EXPECT_EQ(TakeEventLines(),
              (std::vector<std::string>{fmt::format("{} {} {} -", c.event, id, gid)}));

    // The engine acted, but no row has the GID.
    const std::string orphan = FakeEngine::Gid(static_cast<uint64_t>(c.op) + 200);
    engine_.SetStatus(orphan, Job(orphan, "waiting"));
    EXPECT_FALSE(((*mgr_).*c.call)(Context::Background(), orphan));
    EXPECT_TRUE(TakeEvents().empty());
  }
}

// The row decides whether there is something to cancel. The engine was given no status for this
// GID, yet the call succeeds, marks the row, releases its wishlist link and sends the event.
TEST_F(ManagerTest, CancelOfAJobTheEngineDoesNotKnow) {
  Make();
  const std::string gid = "00000000000000aa";
  const int64_t id = AddRow("active", gid);
  ASSERT_TRUE(mgr_->Cancel(Context::Background(), gid));
  EXPECT_EQ(Row(id).Status, "cancelled");
  EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
  EXPECT_EQ(TakeEventLines(),
            (std::vector<std::string>{fmt::format("cancelled {} {} -", id, gid)}));
  // Without a row there is nothing to cancel.
  EXPECT_FALSE(mgr_->Cancel(Context::Background(), "00000000000000bb"));
}

// Delete works from the paths the engine lists for the job and takes each file's companions along,
// but touches only what lies inside TempDir. The row ends as cancelled with its wishlist link
// released, as after Cancel.
TEST_F(ManagerTest, DeleteRemovesPartialFilesOnlyInsideTempDir) {
  Make();
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  const fs::path partial = TempDir() / "Game.iso";
  const fs::path escaped = outside / "Other.iso";
  for (const fs::path& p : {partial, escaped}) {
    // The empty suffix stands for the file itself; the other three are the companions that must go
    // or stay together with it.
    for (const char* suffix : {"", ".moxel", ".aria2", ".part"}) {
      WriteBytes(p.string() + suffix, "x");
    }
  }
  const std::string gid = "00000000000000c1";
  aria2::DownloadStatus st = Job(gid, "active", 100, 10, 5, partial.string());
  // From here on come four paths that must not lead to a removal: a file outside, the same file
  // reached through dot-dot, TempDir itself and an empty path.
  st.Files.push_back(aria2::FileInfo{2, escaped.string(), 1, true});
  // Begins with TempDir as text but leads to the outside file, so a plain prefix comparison would
  // accept it.
  st.Files.push_back(
      aria2::FileInfo{3, (TempDir() / ".." / "outside" / "Other.iso").string(), 1, true});
  // Removing this one would take the files of all other running downloads with it.
  st.Files.push_back(aria2::FileInfo{4, TempDir().string(), 1, true});
  st.Files.push_back(aria2::FileInfo{5, "", 1, true});
  engine_.SetStatus(gid, st);
  const int64_t id = AddRow("active", gid);

  ASSERT_TRUE(mgr_->Delete(Context::Background(), gid));
  for (const char* suffix : {"", ".moxel", ".aria2", ".part"}) {
    SCOPED_TRACE(suffix);
    EXPECT_FALSE(fs::exists(partial.string() + suffix));
    EXPECT_TRUE(fs::exists(escaped.string() + suffix));
  }
  EXPECT_TRUE(fs::is_directory(TempDir()));
  EXPECT_EQ(Row(id).Status, "cancelled");
  EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
  EXPECT_EQ(TakeEventLines(),
            (std::vector<std::string>{fmt::format("cancelled {} {} -", id, gid)}));
  const auto calls = engine_.Calls();
  // The job has to be dropped from the engine as well, or it could go on writing to the files that
  // were just removed.
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), FakeEngine::Call{FakeEngine::Op::kForceRemove, gid}),
      calls.end());
}

// In contrast to a partial download, the file of a complete job survives Delete even though it
// lies inside TempDir.
TEST_F(ManagerTest, DeleteKeepsACompletedJobsFile) {
  Make();
  const fs::path done = TempDir() / "Done.iso";
  WriteBytes(done, "whole file");
  const std::string gid = "00000000000000c2";
  engine_.SetStatus(gid, Job(gid, "complete", 10, 10, 0, done.string()));
  const int64_t id = AddRow("completed", gid);
  ASSERT_TRUE(mgr_->Delete(Context::Background(), gid));
  EXPECT_EQ(ReadBytes(done), "whole file");
  // The caller removes the row; until then it reads "cancelled".
  EXPECT_EQ(Row(id).Status, "cancelled");
  // A GID with neither a row nor an engine job is reported as a failure.
  EXPECT_FALSE(mgr_->Delete(Context::Background(), "00000000000000c3"));
}

// Nothing reads the channel while it is being filled, so the first kDefaultCapacity events fit and
// the next one finds it full. Emit then drops the new event, keeps the older ones in order and
// logs one line instead of blocking.
TEST_F(ManagerTest, EmitStampsTimeAndDropsWhenFull) {
  Make();
  ASSERT_TRUE(log::Init(tmp_.path()));
  // Differs from now_ on purpose: the events read back must carry the manager's clock, not the
  // time set by the caller.
  const auto caller_ts = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  for (size_t i = 0; i < EventChannel::kDefaultCapacity; ++i) {
    mgr_->Emit(Event{.type = "progress", .download_id = static_cast<int64_t>(i), .ts = caller_ts});
  }
  mgr_->Emit(Event{.type = "progress", .download_id = 999});
  // A direct sender is not the manager's business: dropped without a line.
  EXPECT_FALSE(mgr_->Events().TryPush(Event{.type = "store_scan_item"}));
  log::Reset();

  const std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), EventChannel::kDefaultCapacity);
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].download_id, static_cast<int64_t>(i));
    ASSERT_EQ(events[i].ts, now_);
  }
  auto text = ReadFile(tmp_.path() / "logs" / "moxel-downloader.log");
  ASSERT_TRUE(text);
  const std::string line = "events channel full, dropping event type=progress";
  const size_t first = text->find(line);
  ASSERT_NE(first, std::string::npos) << *text;
  // Searching again from one past the first hit shows that the line was logged exactly once.
  EXPECT_EQ(text->find(line, first + 1), std::string::npos) << *text;
  EXPECT_EQ(text->find("store_scan_item"), std::string::npos) << *text;
}

// Follows the manager from Start to Close: there is no run context before Start, passes repeat
// until Close, and a second Close does nothing more. Close ends the manager's own work without
// cancelling the context the caller passed in, and links are refused afterwards.
TEST_F(ManagerTest, StartRunsThePollLoopUntilClose) {
  Make([](ManagerDeps& deps) {
    // The waits for an empty queue and for an engine that is down are both cut to a millisecond,
    // so three passes follow quickly whichever applies.
    deps.timing.poll_empty = std::chrono::milliseconds(1);
    deps.timing.poll_engine_down = std::chrono::milliseconds(1);
  });
  const Context run = Context::WithCancel(Context::Background());
  EXPECT_FALSE(mgr_->RunCtx());
  mgr_->Start(run);
  ASSERT_TRUE(mgr_->RunCtx());
  ASSERT_TRUE(engine_.WaitForPasses(3));
  mgr_->Close();
  // Read after Close has joined the loop, so the count is final and a later pass would show as a
  // difference.
  const size_t passes = engine_.PassesStarted();
  // Closed: no further pass, no further link.
  mgr_->Close();
  EXPECT_EQ(engine_.PassesStarted(), passes);
  EXPECT_FALSE(run.Done());
  auto row = mgr_->Enqueue(Context::Background(), "https://files.example/x.sfc", "", false);
  EXPECT_FALSE(row);
}

// The hour-long wait holds the loop after its first pass. A count still at one shows that the
// cancel woke the loop to leave, not to poll again.
TEST_F(ManagerTest, LoopEndsWithTheRunContext) {
  Make([](ManagerDeps& deps) { deps.timing.poll_empty = std::chrono::hours(1); });
  const Context run = Context::WithCancel(Context::Background());
  mgr_->Start(run);
  ASSERT_TRUE(engine_.WaitForPasses(1));
  run.Cancel();
  // Close joins the loop; it would hang for the hour-long wait if the loop ignored the cancel.
  mgr_->Close();
  EXPECT_EQ(engine_.PassesStarted(), 1u);
}

TEST_F(ManagerTest, WorkersResolveEightLinksAtOnce) {
  Make();
  // Closed before the first link is queued; otherwise a worker could finish one link and take
  // another, and the count would pass eight.
  resolver_.Close();
  for (int i = 0; i < 12; ++i) {
    const std::string link = fmt::format("https://files.example/{}.sfc", i);
    resolver_.Set(link, HttpSpec(link));
    ASSERT_TRUE(mgr_->Enqueue(Context::Background(), link, "", false));
  }
  // Eight workers pick up the first eight links in order; the rest wait in the queue.
  ASSERT_TRUE(resolver_.WaitForCalls(Manager::kWorkers));
  // Every worker is held by the gate, so no ninth resolution can have begun.
  EXPECT_EQ(resolver_.Calls().size(), Manager::kWorkers);
  resolver_.Open();
  mgr_->WaitIdle();
  const auto calls = resolver_.Calls();
  ASSERT_EQ(calls.size(), 12u);
  std::vector<std::string> first(calls.begin(), calls.begin() + Manager::kWorkers);
  // The eight calls come from different threads and may be recorded in any order, so both lists
  // are sorted before they are compared.
  std::sort(first.begin(), first.end());
  std::vector<std::string> want;
  for (size_t i = 0; i < Manager::kWorkers; ++i) {
    want.push_back(fmt::format("https://files.example/{}.sfc | ", i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
  EXPECT_EQ(engine_.AddedJobs().size(), 12u);
}

}  // namespace
}  // namespace moxel::queue
