// The Drive browser's whole-tree crawl and its search, each against the floor of the same work run
// side by side in this program, over bench/drive_fake serving a generated tree in key mode:
//
// - crawl: a fresh browser (temporary disk cache) crawling the tree, against `listDriveLevel`
//   called for every folder by 3 threads with the results thrown away; also one load of the
//   10,000-file folder against one `listDriveLevel` of it. Wall time, peak and settled RSS.
// - search: 20 queries on the crawled browser against a linear scan of every folded name.
// - for information: crawl and search of a 5,000-folder tree, above the browser's page cap.
//
//   drive_index [--fake=PATH] [--latency-ms=0] [--rounds=3] [--search-runs=200]
//               [--large-runs=20] [--no-large] [--cache-parent=DIR]
//
// Exit status 0 when every target is met, 1 when one is missed, 2 when the run failed.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/http/ip.h"
#include "resolver/drive_browser.h"
#include "resolver/drive_fold.h"
#include "resolver/drive_level.h"
#include "resolver/gdrive.h"

// Starts the fake Drive as a child process, which keeps its CPU and memory out of the figures this
// process reads about itself, and talks to it over two pipes. The big-folder load and the crawl
// each run as alternating pairs of lambdas whose times are compared by median. The browser left by
// the last crawl round is kept open, outlives its fake and is then searched, so the search stage
// depends on the crawl stage having run first. Missed targets gather in one flag that becomes the
// exit status, while a broken run leaves at once through `Die`.
extern char** environ;

namespace {

using namespace moxel;
using namespace moxel::resolver;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Only the floor reads this; the browser's crawl is not told of it, so changing it moves the
// baseline and with it every crawl ratio.
constexpr int kCrawlThreads = 3;
constexpr int kSearchLimit = 400;  // what the search endpoint asks for

// Leaves with status 2, which keeps a broken run apart from a missed target (1). The exit closes
// the pipe to the fake's standard input, so the fake ends too although the destructor of `Fake` is
// not reached.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "drive_index: %s\n", what.c_str());
  std::exit(2);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU seconds of the whole process (every thread) so far.
double CpuSeconds() {
  rusage ru{};
  // RUSAGE_SELF leaves child processes out, so the work of the fake does not count. The total only
  // grows, so callers take a reading before and after and subtract.
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper of the two middle values when the count is even: 7 samples give index 3, 4
  // samples give index 2. No samples give 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  // Rounds to the nearest rank instead of interpolating. With 200 samples and q = 0.99, 0.99 * 199
  // + 0.5 = 197.51 gives index 197, the third largest; with 20 samples it gives index 19, the
  // largest, so there p99 is simply the worst run.
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// Round r runs both sides, the target first in even rounds, so neither always meets the
// machine first.
template <typename A, typename B>
void Alternate(int r, A& target, B& baseline) {
  if (r % 2 == 0) {
    target();
    baseline();
  } else {
    baseline();
    target();
  }
}

// KiB of a field of /proc/self/status ("VmRSS", "VmHWM").
int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a longer field name with the same start is not taken.
    // atoll skips the blanks after it and stops at the unit.
    if (line.starts_with(field + ":")) return std::atoll(line.c_str() + field.size() + 1);
  }
  Die("no " + field + " in /proc/self/status");
}

// Lets VmHWM start again from the current RSS.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream is buffered, so the kernel sees the write only at the flush, and a refusal shows
  // only then. Going on without the reset would report a peak from earlier work.
  if (!out.flush()) Die("cannot reset the peak RSS through /proc/self/clear_refs");
}

// Settles the heap so VmRSS shows what is still held.
int64_t SettledKiB() {
  // Gives freed heap pages back to the system first; otherwise memory the allocator merely keeps
  // for reuse would count as held.
  malloc_trim(0);
  return StatusKiB("VmRSS");
}

int64_t BytesUnder(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    // Adds up file lengths, not the disk blocks they take. A folder that cannot be opened gives 0.
    if (e.is_regular_file(ec)) total += static_cast<int64_t>(e.file_size(ec));
  }
  return total;
}

// bench/drive_fake in a process of its own; its standard input is the leash.
class Fake {
 public:
  Fake(const std::string& path, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec leaves the child with only the two copies made by dup2 below, which do not
    // carry the flag. If the child inherited the write end of its own standard input, it would
    // never see that input close and would not stop.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of `all`, so `all` must not change between here and
    // the spawn. The list has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      Die("cannot start " + path);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While this process held the child's write end open, a fake that died would not show as end
    // of file, and `ReadLine` would wait forever.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::istringstream words(ReadLine());
    words >> ends_.web >> ends_.download >> ends_.api >> root_ >> key_ >> big_;
    // The words are read in the order the fake prints them, and the key is the fifth. A line that
    // is too short leaves it empty. The sixth word, the big folder, may be missing here; the
    // caller that needs it checks for itself.
    if (key_.empty()) Die("the fake printed no endpoints");
  }
  ~Fake() {
    // This has to come before the wait: closing the fake's standard input is what ends its read
    // loop, and waiting first would block forever.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // Returns the total since the fake started, so callers subtract two readings. It is one line out
  // and one line back over the shared pipes, so calls must not overlap.
  int Requests() {
    std::fputs("count\n", to_);
    // Without the flush the question would stay in this process's buffer while `ReadLine` waits
    // for an answer to it.
    std::fflush(to_);
    return std::atoi(ReadLine().c_str());
  }
  const GDriveEndpoints& Endpoints() const { return ends_; }
  const std::string& Root() const { return root_; }
  const std::string& Big() const { return big_; }
  const std::string& Key() const { return key_; }

 private:
  std::string ReadLine() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) Die("the fake ended early");
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  GDriveEndpoints ends_;
  std::string root_, key_, big_;
};

std::shared_ptr<GDrive> NewGDrive(const Fake& fake) {
  GDriveOptions o;
  o.endpoints = fake.Endpoints();
  // Refuses every address but loopback, so a wrong endpoint fails instead of sending the benchmark
  // out to the network.
  o.connect_check = [](const http::IpAddress& a, uint16_t) -> Status {
    if (a.IsLoopback()) return {};
    return Fail("refused: not loopback");
  };
  o.sleep = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  // Copied by value into the callback, because the crawled browser keeps its client after the
  // `Fake` that supplied the key is destroyed.
  const std::string key = fake.Key();
  o.service_key = [key](std::string_view) { return key; };
  return std::make_shared<GDrive>(o);
}

struct Counts {
  int folders = 0, files = 0, failed = 0, partial = 0;
  int64_t bytes = 0;
};

// The floor of a crawl: every folder listed once by `kCrawlThreads` threads, nothing kept but the
// ids of the folders still to list.
Counts BaselineCrawl(GDrive& drive, const std::string& root) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> todo{root};
  // Holds every folder ever queued, not just those done, so one reached through two parents is
  // still listed once. The root is in it from the start in case something below points back to it.
  std::unordered_set<std::string> taken{root};
  int busy = 0;
  Counts counts;
  auto work = [&] {
    for (;;) {
      std::string id;
      {
        std::unique_lock lock(mu);
        // An empty queue alone does not mean the end, as a thread still listing may add
        // subfolders. With one folder queued at the start, one thread takes it and the other two
        // sleep because `busy` is 1; they wake when its children arrive, or return if it had none
        // and `busy` is back at 0.
        cv.wait(lock, [&] { return !todo.empty() || busy == 0; });
        if (todo.empty()) return;
        id = std::move(todo.front());
        todo.pop_front();
        ++busy;
      }
      // An id that comes again in a later batch of the same folder counts once. Results gather in
      // these locals so that the shared lock is not held during a listing.
      std::unordered_set<std::string> seen;
      std::vector<std::string> folders;
      int files = 0;
      int64_t bytes = 0;
      DriveLevel level = listDriveLevel(drive, Context::Background(), id,
                                        [&](const std::string&, const auto& batch) {
                                          for (const gdriveEntry& e : batch) {
                                            if (!seen.insert(e.id).second) continue;
                                            if (e.folder) {
                                              folders.push_back(e.id);
                                            } else {
                                              ++files;
                                              bytes += e.size;
                                            }
                                          }
                                        });
      // The drop in `busy` and the new folders go in under one lock. If another thread could see
      // `busy` at 0 before the children were queued, it would return too early.
      std::lock_guard lock(mu);
      --busy;
      ++counts.folders;
      // An error with nothing read counts as failed; an error after some entries came counts as
      // partial, and those entries still go into the totals.
      if (level.error && seen.empty()) ++counts.failed;
      if (level.partial || (level.error && !seen.empty())) ++counts.partial;
      counts.files += files;
      counts.bytes += bytes;
      for (std::string& f : folders) {
        if (taken.insert(f).second) todo.push_back(std::move(f));
      }
      // Wakes all the waiters, since several folders may have been added, or this may have been
      // the last one and every waiter has to see that it can return.
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kCrawlThreads; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return counts;
}

class TempCache {
 public:
  explicit TempCache(const fs::path& parent) {
    std::string tmpl = (parent / "drive-index-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
    // `tmpl` holds the real path only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) Die("cannot make a folder under " + parent.string());
    path_ = tmpl;
  }
  ~TempCache() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  TempCache(const TempCache&) = delete;
  TempCache& operator=(const TempCache&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CrawlRun {
  double seconds = 0;
  DriveCrawl status;
  int64_t peak_kib = 0;     // above the start
  int64_t settled_kib = 0;  // above the start, after malloc_trim
  int64_t disk_bytes = 0;
  int requests = 0;
};

// A crawl by a fresh browser; the browser is left open in `keep` for the search.
CrawlRun TargetCrawl(Fake& fake, const fs::path& cache, std::shared_ptr<DriveBrowser>& keep) {
  auto drive = NewGDrive(fake);
  const int before = fake.Requests();
  CrawlRun run;
  // The order matters: trim and read the starting RSS, then reset the peak, then create the
  // browser. Both memory figures are thus growth over the same start, and the browser's own set-up
  // falls inside the time and the memory.
  const int64_t start = SettledKiB();
  ResetPeak();
  auto t0 = Clock::now();
  auto browser = NewDriveBrowser(cache, {.gdrive = drive});
  browser->Crawl(fake.Root(), false);
  for (;;) {
    auto [status, found] = browser->CrawlStatus(fake.Root());
    if (!found) Die("the crawl record is gone");
    if (!status.Running) {
      run.status = status;
      break;
    }
    // The end is noticed by polling, so the measured time can run over by about one sleep, which
    // is small against a crawl.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = Seconds(t0);
  // The peak is read before the settled figure and before the cache folder is walked, so neither
  // step can add to it.
  run.peak_kib = StatusKiB("VmHWM") - start;
  run.settled_kib = SettledKiB() - start;
  run.disk_bytes = BytesUnder(cache);
  run.requests = fake.Requests() - before;
  keep = browser;
  return run;
}

// Every folded name held by the crawled browser, in walk order.
std::vector<std::string> FoldedNames(DriveBrowser& browser, const std::string& root) {
  std::vector<std::string> names;
  std::deque<std::string> todo{root};
  std::unordered_set<std::string> seen{root};
  // Walks breadth first through the pages the browser gives back from its cache. A folder without
  // a page is skipped along with whatever can be reached only through it. The root's own name is
  // not in the list, as only items inside pages are added.
  while (!todo.empty()) {
    auto page = browser.Cached(todo.front());
    todo.pop_front();
    if (!page) continue;
    for (const DriveItem& item : page->items()) {
      names.push_back(foldText(item.Name));
      if (item.Folder && seen.insert(item.ID).second) todo.push_back(item.ID);
    }
  }
  return names;
}

size_t BaselineSearch(const std::vector<std::string>& names, std::string_view query) {
  const std::vector<std::string> terms = foldTerms(query);
  // Without this, a query that folds to no terms would match every name, since the loop below
  // would find no term missing.
  if (terms.empty()) return 0;
  size_t hits = 0;
  for (const std::string& name : names) {
    bool all = true;
    // Every term has to occur somewhere in the name, in any order and also inside a word; the
    // first one missing ends the check for that name.
    for (const std::string& t : terms) {
      if (name.find(t) == std::string::npos) {
        all = false;
        break;
      }
    }
    hits += all ? 1 : 0;
  }
  return hits;
}

const std::vector<std::string>& Queries() {
  static const std::vector<std::string> q = {
      "89999",            // one file
      "jogo 4242",        // one file
      "Grande 5000",      // one file, in the big folder
      "pokemon",          // thousands, accented and decomposed forms alike
      "POKÉMON",          //
      "pokémon disc 10",  // three terms
      "ação",             // accented
      "acao 12",          //
      "coração disc 2",   //
      "street",           //
      "street 7",         //
      "disc 10",          //
      "grande",           // the big folder and its files
      "iso",              //
      "bin 1",            //
      "jogo 1",           //
      "zzzz",             // nothing
      "xyz 123",          // nothing, two terms
      "streetfighter",    // nothing
      "jogo ação",        // nothing: one stem per name
  };
  return q;
}

struct SearchFigures {
  std::string query;
  size_t hits = 0, baseline_hits = 0;
  int pages = 0;
  double p50 = 0, p99 = 0, base_p50 = 0, base_p99 = 0;
};

std::vector<SearchFigures> TimeSearches(DriveBrowser& browser, const std::string& root,
                                        const std::vector<std::string>& names, int runs) {
  std::vector<SearchFigures> out;
  for (const std::string& q : Queries()) {
    SearchFigures f{.query = q};
    std::vector<double> ours, base;
    for (int i = 0; i < runs; ++i) {
      // Alternated, so both sides meet the same moments of a busy machine.
      auto t0 = Clock::now();
      auto [hits, pages] = browser.Search(root, q, kSearchLimit);
      ours.push_back(Seconds(t0) * 1e3);
      t0 = Clock::now();
      const size_t n = BaselineSearch(names, q);
      base.push_back(Seconds(t0) * 1e3);
      // The counts of the last run stay. They are printed side by side but not compared: the
      // browser is asked for at most `kSearchLimit` hits, while the scan counts all of its
      // matches.
      f.hits = hits.size();
      f.pages = pages;
      f.baseline_hits = n;
    }
    f.p50 = Median(ours);
    f.p99 = Quantile(ours, 0.99);
    f.base_p50 = Median(base);
    f.base_p99 = Quantile(base, 0.99);
    out.push_back(f);
  }
  return out;
}

// Prints the table; true when every query is within `ratio` of the scan at p50 and p99.
bool PrintSearches(const std::vector<SearchFigures>& figures, double ratio, bool judge) {
  bool ok = true;
  std::printf("  %-18s %7s %7s %6s %9s %9s %9s %9s %6s %6s\n", "query", "hits", "scan", "pages",
              "p50 ms", "p99 ms", "scan p50", "scan p99", "x p50", "x p99");
  for (const auto& f : figures) {
    // The scan time is held to at least 1e-6 ms, one nanosecond, so a reading of zero cannot
    // divide by zero. For example, 0.9 ms against 0.4 ms gives 2.25, within a ratio of 3.
    const double r50 = f.p50 / std::max(f.base_p50, 1e-6);
    const double r99 = f.p99 / std::max(f.base_p99, 1e-6);
    const bool met = r50 <= ratio && r99 <= ratio;
    ok = ok && met;
    // `judge` only decides whether the row is marked as missed; the result is worked out either
    // way, and the caller with the informational tree ignores it.
    std::printf("  %-18s %7zu %7zu %6d %9.3f %9.3f %9.3f %9.3f %6.2f %6.2f%s\n",
                ("\"" + f.query + "\"").c_str(), f.hits, f.baseline_hits, f.pages, f.p50, f.p99,
                f.base_p50, f.base_p99, r50, r99, judge && !met ? "  MISSED" : "");
  }
  return ok;
}

struct Options {
  std::string fake;
  int latency_ms = 0;
  int rounds = 3;
  int search_runs = 200;
  int large_runs = 20;
  bool large = true;
  fs::path cache_parent = fs::temp_directory_path();
};

Options Parse(int argc, char** argv) {
  Options o;
  std::error_code ec;
  // Looks beside the running program itself, so the default works from any current directory.
  o.fake = (fs::read_symlink("/proc/self/exe", ec).parent_path() / "drive_fake").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // Gives the text after the prefix: "--rounds=5" tested against "--rounds=" gives "5".
      if (a.starts_with(name)) return a.substr(name.size());
      return std::nullopt;
    };
    if (auto v = value("--fake=")) {
      o.fake = *v;
    } else if (auto v = value("--latency-ms=")) {
      o.latency_ms = std::atoi(v->c_str());
    } else if (auto v = value("--rounds=")) {
      // atoi turns text that is not a number into 0, which becomes 1 here. At least one round is
      // needed, because `main` reads the last entry of `runs`.
      o.rounds = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = value("--search-runs=")) {
      o.search_runs = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = value("--large-runs=")) {
      o.large_runs = std::max(1, std::atoi(v->c_str()));
    } else if (a == "--no-large") {
      o.large = false;
    } else if (auto v = value("--cache-parent=")) {
      o.cache_parent = *v;
    } else {
      Die("unknown argument " + a);
    }
  }
  return o;
}

std::vector<std::string> FakeArgs(const Options& o, int folders, int files, int big) {
  // The folder and file counts are totals that include the big folder: for 2000, 100000 and 10000
  // the fake generates 1998 folders and 90000 files, then adds the root and the big folder with
  // its 10000. The seed is fixed so that runs can be compared.
  return {"--tree-folders=" + std::to_string(folders),
          "--files=" + std::to_string(files),
          "--depth=4",
          "--big-folder=" + std::to_string(big),
          "--seed=20",
          "--latency-ms=" + std::to_string(o.latency_ms)};
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  // The first word is the one-minute average. It is kept as text because it is only printed, to
  // show how busy the machine was.
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when piped to a file
  bool ok = true;
  std::printf(
      "drive_index: tree of 100000 files in 2000 folders (depth 4, one of 10000 files),"
      " fake latency %d ms, %d rounds, load average %s\n",
      opt.latency_ms, opt.rounds, Load().c_str());
  std::shared_ptr<DriveBrowser> crawled;
  std::optional<TempCache> crawled_cache;
  std::string crawled_root;
  {
    Fake fake(opt.fake, FakeArgs(opt, 2000, 100000, 10000));
    // The fake prints "-" when it made no big folder; an empty string means that the sixth word
    // was missing.
    if (fake.Big() == "-" || fake.Big().empty()) Die("the fake has no big folder");
    crawled_root = fake.Root();

    // ---- the 10,000-file folder ----
    // A few seconds a round, so more rounds than the crawl; alternated like it.
    std::vector<double> big_base, big_ours, big_base_cpu, big_ours_cpu;
    // 2n + 1 is odd, so the median is a true middle value: 3 rounds give 7 runs here.
    for (int r = 0; r < 2 * opt.rounds + 1; ++r) {
      auto baseline = [&] {
        // On both sides the client is made before the clock starts. The browser's creation is
        // timed, since the floor has no such step.
        auto drive = NewGDrive(fake);
        const double c0 = CpuSeconds();
        auto t0 = Clock::now();
        listDriveLevel(*drive, Context::Background(), fake.Big(),
                       [](const std::string&, const auto&) {});
        big_base.push_back(Seconds(t0));
        big_base_cpu.push_back(CpuSeconds() - c0);
      };
      auto target = [&] {
        TempCache cache(opt.cache_parent);
        auto drive = NewGDrive(fake);
        const double c0 = CpuSeconds();
        auto t0 = Clock::now();
        auto browser = NewDriveBrowser(cache.path(), {.gdrive = drive});
        auto page = browser->Wait(Context::Background(), fake.Big());
        big_ours.push_back(Seconds(t0));
        big_ours_cpu.push_back(CpuSeconds() - c0);
        // Checked after the clock has stopped. A load that came back short would look fast, so it
        // ends the run instead of entering the figures.
        if (!page || page->items().size() != 10000 || page->Partial) {
          Die("the big folder did not load whole");
        }
      };
      Alternate(r, target, baseline);
    }
    const double big_ratio = Median(big_ours) / Median(big_base);
    std::printf("10000-file folder: CPU of this process, browser %.3f s, floor %.3f s (medians)\n",
                Median(big_ours_cpu), Median(big_base_cpu));
    std::printf(
        "10000-file folder: browser %.3f s, floor %.3f s (medians): %.2fx"
        " (target <= 1.25x)%s\n",
        Median(big_ours), Median(big_base), big_ratio, big_ratio <= 1.25 ? "" : "  MISSED");
    ok = ok && big_ratio <= 1.25;

    // ---- crawl ----
    std::vector<double> base_s, ours_s;
    std::vector<CrawlRun> runs;
    Counts base_counts;
    for (int r = 0; r < opt.rounds; ++r) {
      auto baseline = [&] {
        auto drive = NewGDrive(fake);
        auto t0 = Clock::now();
        base_counts = BaselineCrawl(*drive, fake.Root());
        base_s.push_back(Seconds(t0));
        std::printf("  round %d baseline: %.2f s, %d folders, %d files\n", r + 1, base_s.back(),
                    base_counts.folders, base_counts.files);
      };
      auto target = [&] {
        // The previous browser goes first, so that its pages are not part of the next starting
        // RSS, and before its cache folder, so that the folder is not removed under a live
        // browser.
        crawled.reset();
        crawled_cache.reset();
        crawled_cache.emplace(opt.cache_parent);
        runs.push_back(TargetCrawl(fake, crawled_cache->path(), crawled));
        ours_s.push_back(runs.back().seconds);
        const auto& s = runs.back().status;
        std::printf(
            "  round %d browser:  %.2f s, %d folders, %d files, peak +%lld KiB,"
            " settled +%lld KiB (load %s)\n",
            r + 1, runs.back().seconds, s.Folders, s.Files,
            static_cast<long long>(runs.back().peak_kib),
            static_cast<long long>(runs.back().settled_kib), Load().c_str());
      };
      Alternate(r, target, baseline);
    }
    const CrawlRun& last = runs.back();
    const DriveCrawl& s = last.status;
    // Compares the last round of each side. A crawl that missed folders or hit its cap would be
    // quicker for the wrong reason, so the time ratio means something only when the totals agree.
    const bool same = s.Folders == base_counts.folders && s.Files == base_counts.files &&
                      s.Bytes == base_counts.bytes && s.Failed == 0 && s.Partial == 0 && !s.Capped;
    std::printf(
        "crawl: %d folders, %d files, %lld bytes, failed %d, partial %d%s; the floor saw"
        " %d folders, %d files, %lld bytes: %s\n",
        s.Folders, s.Files, static_cast<long long>(s.Bytes), s.Failed, s.Partial,
        s.Capped ? ", capped" : "", base_counts.folders, base_counts.files,
        static_cast<long long>(base_counts.bytes), same ? "same" : "DIFFERENT");
    ok = ok && same;
    const double items = s.Folders + s.Files;
    int64_t peak = 0, settled = 0;
    for (const auto& r : runs) {
      // Memory is judged by the worst round, time by the median. For 102000 items the peak limit
      // of 1024 bytes each comes to 102000 KiB, about 99.6 MiB, and the settled limit to half
      // that.
      peak = std::max(peak, r.peak_kib);
      settled = std::max(settled, r.settled_kib);
    }
    const double peak_per = static_cast<double>(peak) * 1024 / items;
    const double settled_per = static_cast<double>(settled) * 1024 / items;
    const double ratio = Median(ours_s) / Median(base_s);
    std::printf("crawl: browser %.2f s, floor %.2f s (medians): %.2fx (target <= 1.25x)%s\n",
                Median(ours_s), Median(base_s), ratio, ratio <= 1.25 ? "" : "  MISSED");
    std::printf(
        "crawl memory: peak +%.1f MiB (%.0f B/item, target <= 1024), settled +%.1f MiB"
        " (%.0f B/item, target <= 512)%s\n",
        static_cast<double>(peak) / 1024, peak_per, static_cast<double>(settled) / 1024,
        settled_per, peak_per <= 1024 && settled_per <= 512 ? "" : "  MISSED");
    std::printf("crawl: disk cache %.1f MiB, %d requests to the fake\n",
                static_cast<double>(last.disk_bytes) / (1 << 20), last.requests);
    ok = ok && ratio <= 1.25 && peak_per <= 1024 && settled_per <= 512;
  }

  // ---- search on the crawled browser ----
  {
    // The fake of the crawl stage has ended by now, so the names and the searches come from what
    // the browser holds or has cached. That is also why the root id was copied out.
    const auto names = FoldedNames(*crawled, crawled_root);
    std::printf("search: %zu folded names, %d runs per query, load average %s\n", names.size(),
                opt.search_runs, Load().c_str());
    const bool met =
        PrintSearches(TimeSearches(*crawled, crawled_root, names, opt.search_runs), 3.0, true);
    std::printf("search: p50 and p99 <= 3x the scan for every query: %s\n", met ? "met" : "MISSED");
    ok = ok && met;
    // `crawled_cache` is declared after `crawled` and would be destroyed first at the end of
    // `main`, so the browser is closed and released by hand before its folder is deleted.
    crawled->Close();
    crawled.reset();
    crawled_cache.reset();
  }

  // ---- for information: above the page cap ----
  if (opt.large) {
    Fake fake(opt.fake, FakeArgs(opt, 5000, 100000, 0));
    TempCache cache(opt.cache_parent);
    // Declared after the cache and the fake, so it is destroyed before the folder and the server
    // it uses. Nothing in this block touches `ok`.
    std::shared_ptr<DriveBrowser> browser;
    const CrawlRun run = TargetCrawl(fake, cache.path(), browser);
    std::printf(
        "5000-folder tree (information): crawl %.2f s, %d folders, %d files, %zu pages"
        " held, peak +%.1f MiB, settled +%.1f MiB, disk cache %.1f MiB (load %s)\n",
        run.seconds, run.status.Folders, run.status.Files, browser->PagesHeld(),
        static_cast<double>(run.peak_kib) / 1024, static_cast<double>(run.settled_kib) / 1024,
        static_cast<double>(run.disk_bytes) / (1 << 20), Load().c_str());
    const auto names = FoldedNames(*browser, fake.Root());
    PrintSearches(TimeSearches(*browser, fake.Root(), names, opt.large_runs), 3.0, false);
  }
  std::printf("drive_index: %s (load average %s)\n", ok ? "every target met" : "a target MISSED",
              Load().c_str());
  return ok ? 0 : 1;
}
