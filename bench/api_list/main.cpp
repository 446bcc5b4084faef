// The HTTP API as the interface meets it, for bench/api_list/run: the real api::New and queue
// Manager over a SQLite file seeded with 10,000 downloads, wishlist entries and store catalogue
// rows (or --rows N of each), with the rate limiter out of the way so that wrk measures the
// server and the list query, not the 429 path. Prints the URL, then serves until SIGINT or
// SIGTERM.
//
//   bench_api_list [--rows N]
//   bench_api_list latency PORT PATH RATE SECONDS     (see latency.h)
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/guards.h"
#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "db/db.h"
#include "latency.h"
#include "queue/manager.h"
#include "secretstore/secret_store.h"

namespace {

using moxel::Context;
using moxel::Fail;
using moxel::Result;
using moxel::Status;

constexpr int kDefaultRows = 10'000;
// Far above what 32 wrk connections can send in one window.
constexpr int kBenchRateLimit = 1'000'000'000;

// The desktop keyring would be a D-Bus round trip away and is not what is measured.
class MemorySecrets : public moxel::secretstore::SecretStore {
 public:
  Status Store(std::string_view key, std::string_view value) override {
    values_[std::string(key)] = std::string(value);
    return {};
  }
  // A missing key is a success holding an empty optional, so callers can tell it from a failed
  // lookup.
  Result<std::optional<std::string>> Lookup(std::string_view key) override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Deleting a key that is not stored succeeds too.
  Status Delete(std::string_view key) override {
    values_.erase(std::string(key));
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
};

// The list endpoint reads the database only; an engine with no jobs keeps the bench free of
// network and session files. The manager's poll loop is not started, so nothing calls it.
class IdleEngine : public moxel::aria2::Engine {
 public:
  using DS = moxel::aria2::DownloadStatus;
  // Both add calls refuse, so no gid is ever handed out. That is why the calls below that take a
  // gid can answer "not found" without looking anything up.
  Result<std::string> AddTorrent(const Context&, const std::string&,
                                 const moxel::aria2::OptionMap&) override {
    return Fail("bench engine takes no jobs");
  }
  Result<std::string> AddURI(const Context&, const std::string&,
                             const moxel::aria2::OptionMap&) override {
    return Fail("bench engine takes no jobs");
  }
  Status ChangeOption(const Context&, const std::string& gid,
                      const moxel::aria2::OptionMap&) override {
    return Unknown(gid);
  }
  Status ForceRemove(const Context&, const std::string& gid) override { return Unknown(gid); }
  Result<moxel::aria2::GlobalStat> GetGlobalStat(const Context&) override {
    return moxel::aria2::GlobalStat{};
  }
  Status Pause(const Context&, const std::string& gid) override { return Unknown(gid); }
  // Ping, SaveSession and the list calls succeed with nothing to report, so the engine looks idle
  // and not broken.
  Status Ping(const Context&) override { return {}; }
  Status Remove(const Context&, const std::string& gid) override { return Unknown(gid); }
  Status SaveSession(const Context&) override { return {}; }
  Result<std::vector<DS>> TellActive(const Context&) override { return std::vector<DS>(); }
  Result<DS> TellStatus(const Context&, const std::string& gid) override {
    return Fail("GID " + gid + " is not found");
  }
  Result<std::vector<DS>> TellStopped(const Context&, int, int) override {
    return std::vector<DS>();
  }
  Result<std::vector<DS>> TellWaiting(const Context&, int, int) override {
    return std::vector<DS>();
  }
  Status Unpause(const Context&, const std::string& gid) override { return Unknown(gid); }

 private:
  // Returns a Status, which is why TellStatus, whose result type differs, builds the same text
  // itself.
  static Status Unknown(const std::string& gid) { return Fail("GID " + gid + " is not found"); }
};

// A mix like a long-used queue: mostly finished rows, some failed, paused and queued ones.
Status Seed(moxel::db::DB& db, int rows) {
  // Indexed by i % 10, so the share of each status is its number of entries: 10,000 rows give
  // 7,000 completed and 1,000 each of failed, paused and queued. Changing the length of this array
  // means changing the divisor as well.
  static constexpr const char* kStatuses[] = {"completed", "completed", "completed", "completed",
                                              "completed", "completed", "failed",    "paused",
                                              "queued",    "completed"};
  // One transaction covers all three tables, which spares a commit for each row. Every failed
  // insert returns before Commit is reached.
  auto tx = db.Begin();
  if (!tx) return moxel::FailWrap(tx, "begin");
  for (int i = 0; i < rows; ++i) {
    const std::string status = kStatuses[i % 10];
    const bool done = status == "completed";
    // The zero padding makes text order match row order up to 99,999: row 42 becomes "(00042)",
    // which sorts before "(00100)".
    const std::string name = fmt::format("Some Game Title ({:05d}) (Europe) (En,Fr,De).zip", i);
    // All values derive from i, so each run seeds the same data. created_at moves one minute per
    // row: row 1500 falls on 2024-01-02 01:00:00. An unfinished row has i * 1000 bytes done, so
    // row 7, which is paused, shows 7,000 of 50,000,007. Only completed rows get a path and a
    // completion time, and only failed ones an error text. Completion times repeat every 60 rows.
    auto row = tx->Insert(
        "INSERT INTO downloads (gid, url, filename, source_kind, category, subdir, status, "
        "total_bytes, completed_bytes, dest_path, error_message, created_at, completed_at) "
        "VALUES (?, ?, ?, 'direct', 'roms', 'snes', ?, ?, ?, ?, ?, "
        "datetime('2024-01-01', ? || ' minutes'), ?)",
        {fmt::format("{:016x}", 0x1000 + i), fmt::format("https://files.example.org/{}", i), name,
         status, int64_t{50'000'000} + i, done ? int64_t{50'000'000} + i : int64_t{i * 1000},
         done ? std::optional<std::string>("/library/snes/" + name) : std::nullopt,
         status == "failed" ? std::optional<std::string>("connection reset by peer") : std::nullopt,
         std::to_string(i),
         done ? std::optional<std::string>(fmt::format("2024-02-01 00:{:02d}:00", i % 60))
              : std::nullopt});
    if (!row) return moxel::FailWrap(row, "insert");
  }
  // As many wanted games, each with its catalogue row: the wishlist and store screens' lists.
  static constexpr const char* kConsoles[] = {"snes", "megadrive", "ps1", "gba", "n64"};
  // This array, kConsoles and kScanStatuses are all indexed by i % 5, so their values move in
  // step: each gba entry is "downloading" with a scan status of "not_found", and each snes entry
  // is "pending" with "found". A filter on console therefore also fixes both statuses.
  static constexpr const char* kWishStatuses[] = {"pending", "pending", "completed", "downloading",
                                                  "skipped"};
  static constexpr const char* kScanStatuses[] = {"found", "found", "found", "not_found",
                                                  "pending"};
  for (int i = 0; i < rows; ++i) {
    const std::string title = fmt::format("Some Game Title {:05d} (Europe)", i);
    const std::string console = kConsoles[i % 5];
    // The wishlist row goes in first because its new id, held in `wish`, links the catalogue row
    // below to it.
    auto wish = tx->Insert(
        "INSERT INTO wishlist (title, console, cronologia, status, normalized_title, added_at) "
        "VALUES (?, ?, ?, ?, ?, datetime('2024-01-01', ? || ' minutes'))",
        {title, console, fmt::format("Era {}", i % 7), kWishStatuses[i % 5],
         fmt::format("some game title {:05d}", i), std::to_string(i)});
    if (!wish) return moxel::FailWrap(wish, "insert wishlist");
    const std::string scan = kScanStatuses[i % 5];
    // Decides which source columns are filled: without a match they are null, and the score and
    // size are 0.
    const bool found = scan == "found";
    // Fifteen values are bound: fourteen for the leading placeholders and the last for the minutes
    // inside datetime; scanned_at is a literal and takes none. Scores of found rows run from 0.50
    // to 0.99, so row 37 gets 0.87. The selected flag follows i % 9 whatever the scan result, so
    // row 9 is selected while its scan is still pending.
    auto item = tx->Insert(
        "INSERT INTO store_catalog (wishlist_id, title, console, console_display, cronologia, "
        "source_name, source_url, source_title, match_score, file_size_bytes, filename_hint, "
        "scan_status, scan_error, selected, scanned_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2024-03-01 10:00:00', "
        "datetime('2024-01-01', ? || ' minutes'))",
        {*wish, title, console, "Console " + console, fmt::format("Era {}", i % 7),
         found ? std::optional<std::string>("archive") : std::nullopt,
         found ? std::optional<std::string>(fmt::format("https://files.example.org/s/{}", i))
               : std::nullopt,
         found ? std::optional<std::string>(title + " (En,Fr)") : std::nullopt,
         found ? 0.5 + (i % 50) / 100.0 : 0.0, found ? int64_t{4'000'000} + i : int64_t{0},
         found ? std::optional<std::string>(title + ".zip") : std::nullopt, scan,
         scan == "not_found" ? std::optional<std::string>("no source has it") : std::nullopt,
         i % 9 == 0 ? 1 : 0, std::to_string(i)});
    if (!item) return moxel::FailWrap(item, "insert store item");
  }
  return tx->Commit();
}

int Run(int rows) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the one that creates it, so threads started further down
  // block these signals too. Left unblocked, either signal would by default end the process before
  // the temporary folder is removed.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/api-list-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = tmpl;
  // From here on failures set `code` and fall through instead of returning, so the folder is
  // removed on those paths too. The inner scope makes sure the database and everything built on it
  // are destroyed before that removal.
  int code = 0;
  {
    std::error_code ec;
    for (const char* sub : {"data", "config", "temp", "cache", "lib", "home"}) {
      std::filesystem::create_directories(dir / sub, ec);
    }
    // The library index and anything keyed on HOME stay in the temporary folder.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("TARVEX_BIBLIOTECA", (dir / "config" / "biblioteca.json").c_str(), 1);

    moxel::config::Config cfg;
    cfg.BindAddr = "127.0.0.1";
    cfg.Port = 0;
    cfg.DataDir = (dir / "data").string();
    cfg.ConfigDir = (dir / "config").string();
    cfg.TempDir = (dir / "temp").string();
    cfg.CacheDir = (dir / "cache").string();
    cfg.Engine = "native";
    cfg.MaxConcurrent = 3;
    cfg.SetRoot((dir / "lib").string());

    // Declared before the database that is opened with it, so it is destroyed after it.
    MemorySecrets secrets;
    auto db = moxel::db::DB::Open(dir / "data" / "quorlin.db", secrets);
    if (!db) {
      fmt::print(stderr, "api_list: open the database: {}\n", db.error().Text());
      code = 2;
    } else if (auto seeded = Seed(**db, rows); !seeded) {
      fmt::print(stderr, "api_list: seed: {}\n", seeded.error().Text());
      code = 2;
    } else {
      // Declared ahead of the manager and the API that receive it, so it outlives both.
      IdleEngine engine;
      moxel::queue::ManagerDeps deps;
      // Every link fails to resolve, with the link in the message, so a request that needs one
      // gets an error and no lookup is made.
      deps.resolve = [](const Context&, const std::string& link,
                        const std::string&) -> Result<moxel::resolver::Spec> {
        return Fail("bench: links are not resolved: " + link);
      };
      auto manager = moxel::queue::NewManager(**db, engine, cfg, std::move(deps));
      Context app_ctx = Context::WithCancel(Context::Background());
      moxel::api::Handlers handlers{.cfg = cfg, .db = **db, .mgr = *manager, .engine = engine};
      handlers.ytdlp_version = [] { return Result<std::string>("bench"); };
      moxel::api::Options options;
      options.limiter = std::make_shared<moxel::api::RateLimiter>(kBenchRateLimit);
      auto api = moxel::api::New(handlers, app_ctx, std::move(options));
      if (!api) {
        fmt::print(stderr, "api_list: api::New: {}\n", api.error().Text());
        code = 2;
      } else {
        (*api)->SetAddress("127.0.0.1", 0);
        if (auto started = (*api)->Start(); !started) {
          fmt::print(stderr, "api_list: start: {}\n", started.error().Text());
          code = 2;
        } else {
          // The server was given port 0, which lets the system pick a free one, so the real
          // address is known only after Start.
          fmt::print("http://{}/\n", (*api)->ListenerAddr());
          // Output to a pipe is buffered, and the thread blocks next; without the flush a script
          // reading the URL would wait for it indefinitely.
          std::fflush(stdout);
          int sig = 0;
          // A signal that arrived earlier, for example while seeding, has stayed pending and ends
          // this wait at once.
          sigwait(&stop_signals, &sig);
        }
        // Also reached when Start failed. The order runs from user to used: cancel the context,
        // give the server up to five seconds to stop, destroy the API, then close the manager and
        // after it the database.
        app_ctx.Cancel();
        (void)(*api)->Shutdown(std::chrono::seconds(5));
        api->reset();
      }
      manager->Close();
    }
    // Covers a failed seed as well; when opening failed there is no database object to close.
    if (db) (void)(*db)->Close();
  }
  std::error_code ec;
  // The error_code form does not throw, and a failed removal leaves the exit status as it was.
  std::filesystem::remove_all(dir, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "latency") {
    return bench::RunLatency(std::stoi(args[1]), args[2], std::stod(args[3]), std::stod(args[4]));
  }
  if (args.empty()) return Run(kDefaultRows);
  // A zero or negative count falls through to the usage text and exit status 2. The count applies
  // to each table: "--rows 500" seeds 500 downloads, 500 wishlist entries and 500 catalogue rows.
  if (args.size() == 2 && args[0] == "--rows" && std::stoi(args[1]) > 0) {
    return Run(std::stoi(args[1]));
  }
  fmt::print(stderr, "usage: bench_api_list [--rows N] | latency PORT PATH RATE SECONDS\n");
  return 2;
}
