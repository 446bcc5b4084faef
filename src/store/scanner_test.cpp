/*
 * Runs a scanner against a temporary database, with a scripted source and scripted box-art lookups
 * in place of the network, then checks the rows, counters and events it leaves. Most tests add
 * wishlist entries, script the answers, build a scanner, call Start and pop events until the
 * completion event arrives. Scans run on other threads, so that event is what makes it right to
 * read rows and totals; where it cannot be relied on, a test polls IsRunning or calls Close. Gates
 * in the source and in the lookups hold work in progress, so that cancelling and closing can be
 * tested at a known moment.
 */
#include "store/scanner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "db/db_test_fixture.h"
#include "store/console_names.h"
#include "testing/eventually.h"
#include "testing/fake_source.h"

namespace moxel::store {
namespace {

using sources::Candidate;

// Box-art lookups that record what they are asked and answer from a table; a gate holds them.
class RecordingCovers {
 public:
  // The lambdas capture this object, so it has to outlive every scanner built with the lookup.
  CoverLookup Lookup() {
    return {
        .probe_raw = [this](const Context& ctx, std::string_view repo,
                            std::string_view title) { return Answer(ctx, "raw", repo, title); },
        .tgdb_cover_url =
            [this](const Context& ctx, std::string_view title, std::string_view console) {
              // The arguments change places here: Answer takes the place first and the title last.
              // The key of a category lookup therefore reads "tgdb ROMs/SNES Chrono Trigger", and
              // Set must be given exactly that form.
              return Answer(ctx, "tgdb", console, title);
            },
    };
  }
  void Set(const std::string& key, std::string url) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(url);
  }
  // There is no matching release: from here on each lookup waits until its context ends, then
  // fails with the context's error.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Counts calls since the object was made, including those of earlier scans, so callers add to a
  // Calls().size() taken beforehand.
  void WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<std::string> Answer(const Context& ctx, std::string_view kind, std::string_view where,
                             std::string_view title) {
    // Registered before taking the lock: for a context already cancelled it runs at once.
    auto woken = ctx.OnCancel([this] {
      // The waiting thread tests its condition under mu_. Taking the mutex before notifying keeps
      // the wake-up from falling between that test and the start of the wait, where it would be
      // lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const std::string key = std::string(kind) + " " + std::string(where) + " " + std::string(title);
    // Recorded before the gate, so WaitCalls can return while this lookup is still held.
    calls_.push_back(key);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    // An ended context wins over an answer in the table, even when the gate is open.
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto it = answers_.find(key);
    if (it == answers_.end()) return Fail("not found");
    return it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> calls_;
  bool held_ = false;
};

Candidate Cand(std::string name, double score, int64_t size = 100) {
  return {.Title = name,
          .URL = "http://nas/" + name,
          .Source = "minhas_fontes:NAS",
          .SizeBytes = size,
          .Score = score,
          .FilenameHint = name + ".sfc"};
}

class ScannerTest : public db::DbTest {
 protected:
  // Each call replaces events_ and destroys the previous channel, so a scanner made earlier must
  // be closed before Make is called again.
  std::unique_ptr<Scanner> Make(ScannerOptions options = {}, size_t capacity = 256) {
    events_ = std::make_unique<EventChannel>(capacity);
    return NewScanner(*db_, *events_, tmp_.path() / "cache",
                      {.registry_factory = source_.Factory(),
                       .covers = covers_.Lookup(),
                       .options = std::move(options)});
  }
  void Wish(const std::string& title, const std::string& console) {
    // A failed ASSERT leaves only this helper; the test itself goes on without the entry.
    ASSERT_TRUE(db_->InsertWishlistItem(title, console, "", ""));
  }
  // Every event up to and including the scan's completion.
  std::vector<Event> UntilComplete() {
    std::vector<Event> out;
    while (true) {
      auto e = events_->Pop(Context::Background());
      EXPECT_TRUE(e);
      if (!e) return out;
      out.push_back(*e);
      if (e->type == "store_scan_complete") return out;
    }
  }
  // Keyed by title, so a test needs distinct titles to see all its rows. Reading a missing title
  // with [] yields a default item instead of failing.
  std::map<std::string, db::StoreItem> Rows() {
    db::StoreListQuery all;
    all.Limit = 5000;
    auto rows = db_->ListStoreItems(all);
    EXPECT_TRUE(rows);
    std::map<std::string, db::StoreItem> out;
    for (auto& r : *rows) out[r.Title] = r;
    return out;
  }

  testing::FakeSource source_{"minhas_fontes"};
  // Scanners are locals of the test bodies, so they are destroyed before these members, which
  // their callbacks and event sends use.
  RecordingCovers covers_;
  std::unique_ptr<EventChannel> events_;
};

// Six entries cover the outcomes: two found, two not_found (score too low, no console) and two
// errors (failed search, incomplete search). The three Super Nintendo entries spell their console
// differently.
TEST_F(ScannerTest, ScanRecordsEveryOutcome) {
  Wish("Super Mario World", "Super Nintendo");
  Wish("Chrono Trigger", "SNES");
  Wish("Metroid", "ROMs/SNES");
  Wish("Sem Console", "");
  Wish("Quebrado", "NES");
  Wish("Parcial", "NES");
  source_.SetCandidates("Super Mario World",
                        {Cand("smw-hack", 0.5), Cand("smw", 1.0, 524288), Cand("smw2", 0.8)});
  // Exactly at the threshold of 0.55, so it counts as found; Metroid at 0.54 falls just below it.
  source_.SetCandidates("Chrono Trigger", {Cand("chrono", 0.55, 4096)});
  source_.SetCandidates("Metroid", {Cand("metroid", 0.54)});
  source_.SetError("Quebrado", Error("servidor recusou"));
  source_.SetCandidates("Parcial", {}, /*incomplete=*/true);
  covers_.Set("raw Nintendo_-_Super_Nintendo_Entertainment_System Super Mario World",
              "https://raw.example/smw.png");
  // The repository probe has no answer for this title, so the lookup falls through to the second
  // origin, whose link is plain http.
  covers_.Set("tgdb ROMs/SNES Chrono Trigger", "http://tgdb.example/chrono.jpg");

  auto scanner = Make();
  ASSERT_TRUE(scanner->Start("", 0, false));
  const std::vector<Event> events = UntilComplete();
  scanner->Close();

  auto rows = Rows();
  // Checked before the lookups by title, which would insert an empty item for a missing row.
  ASSERT_EQ(rows.size(), 6u);
  const db::StoreItem& smw = rows["Super Mario World"];
  EXPECT_EQ(smw.ScanStatus, "found");
  EXPECT_EQ(smw.Console, "ROMs/SNES");
  EXPECT_EQ(smw.ConsoleDisplay, "Super Nintendo (SNES)");
  EXPECT_EQ(smw.SourceName, "minhas_fontes:NAS");
  // The best candidate, whatever order the searcher gave.
  EXPECT_EQ(smw.SourceURL, "http://nas/smw");
  EXPECT_EQ(smw.SourceTitle, "smw");
  EXPECT_EQ(smw.FilenameHint, "smw.sfc");
  EXPECT_EQ(smw.FileSizeBytes, 524288);
  EXPECT_DOUBLE_EQ(smw.MatchScore, 1.0);
  EXPECT_EQ(smw.ScanError, std::nullopt);
  EXPECT_EQ(smw.BoxartURL, "https://raw.example/smw.png");

  EXPECT_EQ(rows["Chrono Trigger"].ScanStatus, "found");
  EXPECT_EQ(rows["Chrono Trigger"].FileSizeBytes, 4096);
  // A TheGamesDB link that is not https is not stored.
  EXPECT_EQ(rows["Chrono Trigger"].BoxartURL, std::nullopt);
  EXPECT_EQ(rows["Metroid"].ScanStatus, "not_found");
  EXPECT_EQ(rows["Metroid"].ScanError, "nenhum resultado com score >= 0.55");
  EXPECT_EQ(rows["Metroid"].SourceURL, std::nullopt);
  EXPECT_EQ(rows["Sem Console"].ScanStatus, "not_found");
  EXPECT_EQ(rows["Sem Console"].ScanError, "console não suportado");
  EXPECT_EQ(rows["Quebrado"].ScanStatus, "error");
  EXPECT_EQ(rows["Quebrado"].ScanError, "servidor recusou");
  // A search that could not see every source proves nothing: it is tried again later.
  EXPECT_EQ(rows["Parcial"].ScanStatus, "error");
  EXPECT_EQ(rows["Parcial"].ScanError, "busca incompleta: fontes ainda sendo listadas");

  const ScanProgress p = scanner->Progress();
  EXPECT_EQ(p.Total, 6);
  EXPECT_EQ(p.Done, 6);
  EXPECT_EQ(p.Found, 2);
  EXPECT_EQ(p.NotFound, 2);
  EXPECT_EQ(p.Errors, 2);
  // Only the chosen file of each found row counts: 524288 + 4096 = 528384. The other candidates
  // and the rejected Metroid file, 100 bytes each, add nothing.
  EXPECT_EQ(p.TotalSize, 524288 + 4096);
  EXPECT_FALSE(p.Running);
  EXPECT_FALSE(scanner->IsRunning());

  int progress = 0, items = 0;
  for (const Event& e : events) {
    EXPECT_EQ(e.download_id, 0);
    EXPECT_TRUE(e.ts.has_value());
    if (e.type == "store_scan_progress") ++progress;
    // Rows that end as not_found or error send no item event, hence two of these for six rows.
    if (e.type == "store_scan_item") {
      ++items;
      EXPECT_EQ((*e.data)["status"], "found");
      EXPECT_EQ((*e.data)["source"], "minhas_fontes:NAS");
      if ((*e.data)["title"] == "Chrono Trigger") {
        EXPECT_EQ((*e.data)["size"], 4096);
        EXPECT_DOUBLE_EQ((*e.data)["score"].get<double>(), 0.55);
        EXPECT_EQ((*e.data)["id"], rows["Chrono Trigger"].ID);
        EXPECT_EQ((*e.data)["wishlist_id"], rows["Chrono Trigger"].WishlistID);
      }
    }
  }
  // One at the start, two per row.
  EXPECT_EQ(progress, 1 + 2 * 6);
  EXPECT_EQ(items, 2);
  EXPECT_EQ(events.front().type, "store_scan_progress");
  EXPECT_EQ((*events.front().data)["total"], 6);
  EXPECT_EQ((*events.front().data)["running"], true);
  const Json& done = *events.back().data;
  EXPECT_EQ(done, Json({{"total", 6},
                        {"found", 2},
                        {"not_found", 2},
                        {"errors", 2},
                        {"total_size", 524288 + 4096}}));

  // Errors are scanned again by the next scan; not_found rows only with a rescan.
  source_.SetCandidates("Parcial", {Cand("parcial", 0.9)});
  // Make destroys the old channel before the assignment destroys the old scanner; the Close above
  // has already ended any use of it.
  scanner = Make();
  ASSERT_TRUE(scanner->Start("", 0, false));
  UntilComplete();
  EXPECT_EQ(Rows()["Parcial"].ScanStatus, "found");
  // Quebrado and Parcial, the two error rows. Quebrado fails again and stays an error.
  EXPECT_EQ(scanner->Progress().Total, 2);
  ASSERT_TRUE(scanner->Start("ROMs/SNES", 0, true));
  UntilComplete();
  // Metroid alone: the rescan put it back to pending, the other two rows of this console are found
  // already, and Quebrado, still an error, belongs to NES.
  EXPECT_EQ(scanner->Progress().Total, 1);
  EXPECT_EQ(Rows()["Metroid"].ScanStatus, "not_found");
}

TEST_F(ScannerTest, LimitAppliesBeforeTheConsoleFilter) {
  Wish("A", "NES");
  Wish("B", "SNES");
  Wish("C", "NES");
  Wish("D", "SNES");
  auto scanner = Make();
  // The limit of 2 takes A and B, then the console filter keeps B. Filtering first would have
  // scanned both B and D.
  ASSERT_TRUE(scanner->Start("ROMs/SNES", 2, false));
  UntilComplete();
  EXPECT_EQ(scanner->Progress().Total, 1);
  EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"B|ROMs/SNES"}));
}

TEST_F(ScannerTest, StartWhileRunningChangesNothingAndCancelEndsTheScanOnce) {
  for (const char* t : {"A", "B", "C", "D", "E", "F", "G"}) Wish(t, "NES");
  source_.Hold();
  auto scanner = Make({.row_workers = 2});
  ASSERT_TRUE(scanner->Start("", 0, false));
  // Waits until both workers are inside a search, so the cancellation meets exactly two rows in
  // progress and five not started.
  ASSERT_TRUE(source_.WaitForHeld(2));
  EXPECT_TRUE(scanner->IsRunning());
  // Added while the scan runs, so that a second Start that wrongly prepared the catalogue would
  // leave a row for it.
  Wish("Novo", "NES");
  ASSERT_TRUE(scanner->Start("", 0, true));
  EXPECT_EQ(scanner->Progress().Total, 7);
  scanner->Cancel();
  const std::vector<Event> events = UntilComplete();
  // Read with no Close in between: the running state must already be down when the completion
  // event can be popped.
  EXPECT_FALSE(scanner->IsRunning());
  EXPECT_FALSE(scanner->Progress().Running);
  // The two rows being searched when the scan was cancelled finished; no other row started.
  EXPECT_EQ(scanner->Progress().Done, 2);
  EXPECT_EQ(source_.Calls().size(), 2u);
  // Joins the scan so that no event can arrive after the channel is drained below. UntilComplete
  // stops at the first completion, so a second one would still be in the channel.
  scanner->Close();
  int completes = 0;
  for (const Event& e : events) completes += e.type == "store_scan_complete";
  while (auto e = events_->TryPop()) completes += e->type == "store_scan_complete";
  EXPECT_EQ(completes, 1);
  // The second Start seeded nothing: "Novo" has no row yet.
  EXPECT_FALSE(Rows().contains("Novo"));
  // Rows cut short are not hidden as not_found.
  for (auto& [title, row] : Rows()) EXPECT_NE(row.ScanStatus, "not_found") << title;
}

TEST_F(ScannerTest, CancelDuringPreparationIsNotLost) {
  Wish("A", "NES");
  Wish("B", "NES");
  // Declared apart from its assignment because the hook captures it by reference and uses it only
  // once Start runs.
  std::unique_ptr<Scanner> scanner;
  scanner = Make({.start_hook = [&](std::string_view step) {
    // Runs inside Start, on the same thread, so Start must not hold a lock here that Cancel also
    // needs.
    if (step == "seed") scanner->Cancel();
  }});
  ASSERT_TRUE(scanner->Start("", 0, false));
  // A scan cancelled before its first row still sends its completion event; without it this call
  // would never return.
  UntilComplete();
  EXPECT_TRUE(source_.Calls().empty());
  for (auto& [title, row] : Rows()) EXPECT_EQ(row.ScanStatus, "pending") << title;
}

TEST_F(ScannerTest, FullChannelLosesEventsButNotResults) {
  Wish("A", "NES");
  Wish("B", "NES");
  source_.SetCandidates("A", {Cand("a", 0.9)});
  auto scanner = Make({}, /*capacity=*/1);
  ASSERT_TRUE(scanner->Start("", 0, false));
  // With one slot and nobody popping, the completion event can be lost, so the end of the scan is
  // polled instead of awaited on the channel.
  ASSERT_TRUE(testing::Eventually([&] { return !scanner->IsRunning(); }));
  scanner->Close();
  EXPECT_EQ(events_->Size(), 1u);
  EXPECT_EQ(Rows()["A"].ScanStatus, "found");
  // No candidates were set for B, which counts as a complete search without results.
  EXPECT_EQ(Rows()["B"].ScanStatus, "not_found");
}

TEST_F(ScannerTest, CloseJoinsTheScanAndLaterStartsDoNothing) {
  Wish("A", "NES");
  source_.Hold();
  auto scanner = Make();
  ASSERT_TRUE(scanner->Start("", 0, false));
  ASSERT_TRUE(source_.WaitForHeld(1));
  // The source is still held here, so Close has to end the waiting search itself.
  scanner->Close();
  EXPECT_FALSE(scanner->IsRunning());
  // Opens the gate first, so that a search wrongly started by the next call would run and be
  // counted.
  source_.Release();
  ASSERT_TRUE(scanner->Start("", 0, false));
  EXPECT_FALSE(scanner->IsRunning());
  EXPECT_EQ(source_.Calls().size(), 1u);
}

TEST_F(ScannerTest, BoxartPassProbesEveryFoundRow) {
  Wish("A", "SNES");
  Wish("B", "NES");
  Wish("C", "Windows");
  Wish("D", "");
  auto scanner = Make();
  // No scan has run yet, so no entry has a found row; an empty pass succeeds with 0.
  auto none = scanner->FetchAllBoxart(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(scanner->GetBoxartStatus().Running);

  for (const char* t : {"A", "B", "C", "D"}) source_.SetCandidates(t, {Cand(t, 0.9)});
  ASSERT_TRUE(scanner->Start("", 0, false));
  UntilComplete();
  // Set after the scan, so the link checked below can only come from the box-art pass.
  covers_.Set("tgdb ROMs/NES B", "https://tgdb.example/b.jpg");
  // The scan made lookups of its own, so the pass is measured against this count.
  const size_t before = covers_.Calls().size();
  auto probed = scanner->FetchAllBoxart(Context::Background());
  ASSERT_TRUE(probed);
  // D, without console, was never found.
  EXPECT_EQ(*probed, 3);
  const BoxartStatus status = scanner->GetBoxartStatus();
  EXPECT_FALSE(status.Running);
  EXPECT_EQ(status.Done, 3);
  EXPECT_EQ(status.Total, 3);
  EXPECT_GT(covers_.Calls().size(), before);
  EXPECT_EQ(Rows()["B"].BoxartURL, "https://tgdb.example/b.jpg");

  // An ended context starts no row.
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const size_t calls = covers_.Calls().size();
  // Ending early is not a failure: the call still succeeds, and only the unchanged number of
  // lookups shows that no row was probed.
  ASSERT_TRUE(scanner->FetchAllBoxart(cancelled));
  EXPECT_EQ(covers_.Calls().size(), calls);
  scanner->Close();
}

TEST_F(ScannerTest, CloseCancelsASpawnedBoxartPass) {
  Wish("A", "SNES");
  source_.SetCandidates("A", {Cand("a", 0.9)});
  auto scanner = Make();
  ASSERT_TRUE(scanner->Start("", 0, false));
  UntilComplete();
  // Held only after the scan has completed, as the scan's own box-art lookups would wait at the
  // same gate.
  covers_.Hold();
  const size_t before = covers_.Calls().size();
  scanner->SpawnFetchAllBoxart(Context::Background());
  // The one row's lookup is now waiting, so the pass cannot finish by itself before Close cancels
  // it.
  covers_.WaitCalls(before + 1);
  EXPECT_TRUE(scanner->GetBoxartStatus().Running);
  scanner->Close();
  EXPECT_FALSE(scanner->GetBoxartStatus().Running);
}

TEST_F(ScannerTest, ConsoleNamesBecomeKeysWithDisplayNames) {
  struct Case {
    std::string console;
    std::optional<std::string> key, display;
  };
  const std::vector<Case> cases = {
      {"Super Nintendo", "ROMs/SNES", "Super Nintendo (SNES)"},
      {"Windows", "Jogos/PC", "Windows"},
      {"Console Qualquer", "Console Qualquer", "Console Qualquer"},
      {"ROMs/SNES", "ROMs/SNES", "Super Nintendo (SNES)"},
      {"", std::nullopt, std::nullopt},
  };
  // The console doubles as the title, to find the row again after its console has been rewritten;
  // the empty one borrows "vazio".
  for (const Case& c : cases) Wish(c.console.empty() ? "vazio" : c.console, c.console);
  ASSERT_TRUE(db_->SeedStoreFromWishlist());
  UpdateConsoleDisplayNames(*db_);
  auto rows = Rows();
  for (const Case& c : cases) {
    const db::StoreItem& row = rows[c.console.empty() ? "vazio" : c.console];
    EXPECT_EQ(row.Console, c.key) << c.console;
    EXPECT_EQ(row.ConsoleDisplay, c.display) << c.console;
  }
  // A key without a platform name shows itself, once the name is no longer a wishlist name.
  Wish("Vita", "PS Vita");
  ASSERT_TRUE(db_->SeedStoreFromWishlist());
  UpdateConsoleDisplayNames(*db_);
  EXPECT_EQ(Rows()["Vita"].Console, "ROMs/PSVITA");
  EXPECT_EQ(Rows()["Vita"].ConsoleDisplay, "PS Vita");
  // The first run replaced "PS Vita" with the key, so this run has only the key to work from.
  UpdateConsoleDisplayNames(*db_);
  EXPECT_EQ(Rows()["Vita"].ConsoleDisplay, "ROMs/PSVITA");
}

}  // namespace
}  // namespace moxel::store
