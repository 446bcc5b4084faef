/*
 * Serves an in-memory folder tree over four loopback HTTP servers, for web pages, downloads, the
 * files API and sign-in, with faults and delays that a test switches on. DriveTree holds the nodes
 * and is only read by the handlers, while the knobs, counters and request log are shared and
 * guarded by mu_. A folder request is logged, counted as in flight, passed through the hold and
 * fault gates, and then answered from the tree. Destruction first wakes the waiting requests and
 * then stops the servers, because stopping a server joins its thread. The last two functions give
 * tests a client setup that cannot leave the machine.
 */
#include "testing/fake_drive.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include "base/time.h"
#include "resolver/gdrive_types.h"
#include "testing/listen_backlog.h"

namespace moxel::testing {
namespace {

using namespace std::chrono;

constexpr std::string_view kShortcutMime = "application/vnd.google-apps.shortcut";
// 64 MiB, the length announced for the endless-looking body of kIgnoreRange.
constexpr int64_t kStreamBytes = int64_t{64} << 20;
// 2021-01-01T00:00:00Z: creation times that a test leaves at 0 count from here.
constexpr int64_t kBaseMs = 1609459200000;

// For setup failures that leave the test nothing to run against; aborting names the cause at once
// instead of letting later requests fail oddly.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake drive: %s\n", what.c_str());
  std::abort();
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. The single
// quote is covered too, which makes the result usable inside either kind of attribute quotes.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The escaping Drive's pages use for the data block of their script.
std::string JsEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The text ends up inside a single-quoted script string, so quotes and backslashes must not
    // appear bare, and escaping < keeps a file name from closing the script element. The text
    // ["a/b"] becomes \x5b\x22a\/b\x22\x5d.
    if (std::string_view("\"'\\[]{}<>=&").find(c) != std::string_view::npos) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (c == '/') {
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works byte by byte on UTF-8, so é becomes %C3%A9. The unsigned char matters: isalnum must not be
// given a negative value.
std::string PercentEncodeAll(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Created(int64_t ms) {
  return FormatRfc3339Millis(sys_time<nanoseconds>(milliseconds(ms)));
}

// The parts of a listing query as the Drive client writes it.
struct Query {
  std::string parent;
  // Both are set or neither is; ParseQuery refuses a query with half a range.
  std::optional<int64_t> from_ms, to_ms;
};

// Accepts exactly 'id' in parents and trashed = false, optionally followed by a lower and an upper
// createdTime bound in that order. Anything else gives nullopt, which the API handler answers with
// 400, so a change in how the client writes its query shows up in tests.
std::optional<Query> ParseQuery(std::string_view q) {
  if (q.empty() || q[0] != '\'') return std::nullopt;
  Query out;
  size_t i = 1;
  for (; i < q.size() && q[i] != '\''; ++i) {
    // A backslash makes the next character literal, so an escaped quote inside the id does not end
    // it.
    if (q[i] == '\\' && i + 1 < q.size()) ++i;
    out.parent.push_back(q[i]);
  }
  if (i >= q.size()) return std::nullopt;
  std::string_view rest = q.substr(i + 1);
  constexpr std::string_view kBase = " in parents and trashed = false";
  if (!rest.starts_with(kBase)) return std::nullopt;
  rest.remove_prefix(kBase.size());
  if (rest.empty()) return out;
  // Consumes its clause from the front of rest, so the calls must follow the order of the text. A
  // missing prefix leaves rest untouched and gives nullopt.
  auto read_time = [&](std::string_view prefix) -> std::optional<int64_t> {
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    size_t end = rest.find('\'');
    if (end == std::string_view::npos) return std::nullopt;
    auto t = ParseRfc3339(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!t) return std::nullopt;
    return duration_cast<milliseconds>(t->time_since_epoch()).count();
  };
  out.from_ms = read_time(" and createdTime >= '");
  out.to_ms = read_time(" and createdTime < '");
  if (!out.from_ms || !out.to_ms || !rest.empty()) return std::nullopt;
  return out;
}

std::string ApiError(int code, std::string_view message) {
  Json doc = {{"error", {{"code", code}, {"message", message}}}};
  return doc.dump();
}

}  // namespace

// ---- DriveTree ----

Id DriveTree::NewId() {
  // 33 characters of the id alphabet, distinct per node.
  return fmt::format("1FkD{:029d}", nodes_.size() + 1);
}

// The parent is not checked; "" is the parent of the top-level nodes. The id, the index entries
// and the default creation time all use nodes_.size() as the position of the new node, so they
// must be worked out before the push_back.
Id DriveTree::AddFolder(const Id& parent, std::string name) {
  Node n;
  n.id = NewId();
  n.parent = parent;
  n.name = std::move(name);
  n.folder = true;
  // One millisecond later per node, so default times are distinct and follow the order of adding.
  n.created_ms = kBaseMs + static_cast<int64_t>(nodes_.size());
  index_[n.id] = nodes_.size();
  children_[parent].push_back(nodes_.size());
  nodes_.push_back(std::move(n));
  return nodes_.back().id;
}

// A negative size means the length of the content. A size given explicitly may differ from the
// content, which lets a listing announce a huge file without holding its bytes.
Id DriveTree::AddFile(const Id& parent, DriveFile f) {
  Node n;
  n.id = NewId();
  n.parent = parent;
  n.name = f.name;
  n.created_ms = f.created_ms != 0 ? f.created_ms : kBaseMs + static_cast<int64_t>(nodes_.size());
  if (f.size < 0) f.size = static_cast<int64_t>(f.content.size());
  n.file = std::move(f);
  index_[n.id] = nodes_.size();
  children_[parent].push_back(nodes_.size());
  nodes_.push_back(std::move(n));
  return nodes_.back().id;
}

// Null for an unknown id, and also for "", which is a parent without a node of its own.
const DriveTree::Node* DriveTree::Find(const Id& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &nodes_[it->second];
}

// Children come in the order they were added, trashed ones included; the handlers filter those out
// themselves.
std::vector<const DriveTree::Node*> DriveTree::Children(const Id& folder) const {
  std::vector<const Node*> out;
  if (auto it = children_.find(folder); it != children_.end()) {
    for (size_t i : it->second) out.push_back(&nodes_[i]);
  }
  return out;
}

// Walks the path name by name from the top level. When siblings share a name the first one added
// wins, and a missing step gives "". A trailing slash is harmless: "A/" finds the same node as
// "A".
Id DriveTree::IdOf(std::string_view path) const {
  Id at;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    Id next;
    for (const Node* n : Children(at)) {
      if (n->name == name) {
        next = n->id;
        break;
      }
    }
    if (next.empty()) return "";
    at = next;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return at;
}

// The standard fixes the output of mt19937_64, and plain remainders are used instead of library
// distributions, so a seed gives the same tree on each platform. Adding or reordering a call to
// rng changes everything generated after it.
DriveTree DriveTree::Generate(int folders, int files, int max_depth, uint64_t seed) {
  DriveTree t;
  std::mt19937_64 rng(seed);
  std::vector<std::pair<Id, int>> dirs = {{t.AddFolder("", "Gerada"), 0}};
  const char* stems[] = {"Jogo", "Ação", "Pokémon", "Pokemo\u0301n", "Coração", "Street"};
  for (int i = 0; i < folders; ++i) {
    std::vector<size_t> open;
    for (size_t k = 0; k < dirs.size(); ++k) {
      // The top folder has depth 0, so folders reach at most max_depth. With max_depth 0 no folder
      // is open and the loop ends at once.
      if (dirs[k].second < max_depth) open.push_back(k);
    }
    if (open.empty()) break;
    auto [parent, depth] = dirs[open[rng() % open.size()]];
    dirs.push_back({t.AddFolder(parent, fmt::format("{} {}", stems[rng() % 6], i)), depth + 1});
  }
  constexpr int64_t kThreeYearsMs = int64_t{3} * 365 * 24 * 3600 * 1000;
  for (int i = 0; i < files; ++i) {
    DriveFile f;
    const Id& parent = dirs[rng() % dirs.size()].first;
    // Disc 2 and Disc 10 names sort differently as text and as numbers, and the stems mix composed
    // and combining accents, which gives sorting and name matching something to work on.
    switch (i % 4) {
      case 0:
        f.name = fmt::format("{} {} (Disc 2).bin", stems[rng() % 6], i);
        break;
      case 1:
        f.name = fmt::format("{} {} (Disc 10).bin", stems[rng() % 6], i);
        break;
      default:
        f.name = fmt::format("{} {}.iso", stems[rng() % 6], i);
    }
    // Below 4 GiB, and only announced: the content stays empty.
    f.size = static_cast<int64_t>(rng() % (int64_t{4} << 30));
    f.created_ms = kBaseMs + static_cast<int64_t>(rng() % kThreeYearsMs);
    t.AddFile(parent, std::move(f));
  }
  return t;
}

// A "generate" object takes precedence and falls back to defaults for values that are missing or
// of the wrong type. Otherwise the document is one node that becomes the top-level entry, and the
// first bad node ends the whole reading with its error.
Result<DriveTree> DriveTree::FromJson(const Json& doc) {
  if (const Json* g = Field(doc, "generate")) {
    auto num = [&](std::string_view k, int64_t fallback) {
      auto v = GetIntOr(*g, k, fallback);
      return v ? *v : fallback;
    };
    return Generate(static_cast<int>(num("folders", 10)), static_cast<int>(num("files", 100)),
                    static_cast<int>(num("depth", 3)), static_cast<uint64_t>(num("seed", 1)));
  }
  DriveTree t;
  std::function<Status(const Json&, const Id&)> add = [&](const Json& node,
                                                          const Id& parent) -> Status {
    auto name = GetString(node, "name");
    if (!name) return std::unexpected(name.error());
    // The presence of "children" decides the kind: an empty list still makes a folder, and a node
    // without the key is a file.
    if (const Json* kids = Field(node, "children")) {
      if (!kids->is_array()) return Fail("fake drive: \"children\" is not a list");
      Id id = t.AddFolder(parent, *name);
      for (const Json& kid : *kids) {
        if (auto st = add(kid, id); !st) return st;
      }
      return {};
    }
    DriveFile f;
    f.name = *name;
    auto size = GetIntOr(node, "size", 0);
    if (!size) return std::unexpected(size.error());
    // At most 1 MiB of filler is stored while size keeps the full value. A 5 GiB entry lists as 5
    // GiB but downloads as 1 MiB.
    f.content.assign(static_cast<size_t>(std::min<int64_t>(*size, 1 << 20)), 'x');
    f.size = *size;
    t.AddFile(parent, std::move(f));
    return {};
  };
  if (auto st = add(doc, ""); !st) return std::unexpected(st.error());
  return t;
}

// ---- servers ----

struct FakeDrive::Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;

  explicit Server(httplib::Server::Handler handler) {
    // A held or delayed request occupies a worker for as long as it waits, so the pool has to be
    // larger than the number of requests a test keeps waiting.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.Get(".*", std::move(handler));
    // An idle kept-alive connection also occupies a worker; one second gives it back soon.
    http.set_keep_alive_timeout(1);
    http.set_tcp_nodelay(true);
    // Bound before the thread starts, so the port is known and Origin is usable as soon as the
    // constructor is done.
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) Die("cannot bind 127.0.0.1");
    // Drive takes a listing's parallel requests without a dropped connection costing a second.
    if (auto widened = WidenListenBacklog(port); !widened) Die(widened.error().Text());
    thread = std::thread([this] { http.listen_after_bind(); });
    for (int i = 0; !http.is_running(); ++i) {
      // 50,000 waits of 100 microseconds, so at least five seconds before giving up.
      if (i > 50'000) Die("server loop did not start");
      std::this_thread::sleep_for(microseconds(100));
    }
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

FakeDrive::FakeDrive(DriveTree tree, std::string api_key)
    : tree_(std::move(tree)), api_key_(std::move(api_key)) {
  web_ = std::make_unique<Server>([this](const auto& req, auto& res) { Web(req, res); });
  download_ = std::make_unique<Server>([this](const auto& req, auto& res) { Download(req, res); });
  api_ = std::make_unique<Server>([this](const auto& req, auto& res) { Api(req, res); });
  signin_ = std::make_unique<Server>([this](const auto& req, auto& res) { SignIn(req, res); });
}

FakeDrive::~FakeDrive() {
  {
    // Must come before the servers are stopped: a request waiting in a gate leaves only on a
    // release or on stopping_, and the join would wait for it. The lock is let go before the
    // resets because the handlers need it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  web_.reset();
  download_.reset();
  api_.reset();
  signin_.reset();
}

resolver::GDriveEndpoints FakeDrive::Endpoints() {
  // The API origin carries the version path because Api compares the full request path with it.
  return {web_->Origin(), download_->Origin(), api_->Origin() + "/drive/v3"};
}

// Applied in FolderGate, so it delays folder pages, metadata and listings but not downloads or the
// sign-in page.
void FakeDrive::SetLatency(milliseconds per_request) {
  std::lock_guard lock(mu_);
  latency_ = per_request;
}

// The first `after` downloads are served normally and the mode holds from then on. The count
// restarts with each call, while a page type set earlier is kept.
void FakeDrive::SetDownload(const Id& file, DownloadMode m, int after, int status) {
  std::lock_guard lock(mu_);
  DownloadRule& r = downloads_[file];
  r.mode = m;
  r.after = after;
  r.status = status;
  r.served = 0;
}

// Used for the quota answer. The value "redirect" is no content type: it makes that answer a
// redirect to the quota page on the web server.
void FakeDrive::SetPageType(const Id& file, std::string content_type) {
  std::lock_guard lock(mu_);
  downloads_[file].page_type = std::move(content_type);
}

// A status of 302 sends web requests to the sign-in server, and other values are returned as they
// are. The API answers 404 for the folder whatever the status.
void FakeDrive::SetPrivate(const Id& folder, int status) {
  std::lock_guard lock(mu_);
  private_[folder] = status;
}

// Restarts the page count, so after_pages is measured from this call on.
void FakeDrive::FailFolder(const Id& folder, FolderFault f) {
  std::lock_guard lock(mu_);
  faults_[folder] = f;
  pages_served_[folder] = 0;
}

// One order per folder: a second call replaces the first. The text must equal the orderBy
// parameter exactly.
void FakeDrive::FailListOrder(const Id& folder, std::string order_by, int status) {
  std::lock_guard lock(mu_);
  failing_orders_[folder] = {std::move(order_by), status};
}

// Affects only listings with a createdTime range that carry no page token. They get no files but a
// token that starts at offset 0, so a client that stops at an empty page loses the whole slice.
void FakeDrive::EmptyFirstSlicePages(const Id& folder) {
  std::lock_guard lock(mu_);
  empty_first_slices_.insert(folder);
}

void FakeDrive::Hold(const Id& folder) {
  std::lock_guard lock(mu_);
  held_.insert(folder);
  // Without this, an earlier release of everything would let requests straight through the new
  // hold once they wait.
  release_all_ = false;
}

// Stops only the embedded view of the folder, while Hold stops its page, metadata and listing
// requests as well.
void FakeDrive::HoldEmbed(const Id& folder) {
  std::lock_guard lock(mu_);
  held_embed_.insert(folder);
  release_all_ = false;
}

void FakeDrive::Release(const Id& folder) {
  {
    std::lock_guard lock(mu_);
    if (folder.empty()) {
      held_.clear();
      held_embed_.clear();
      // Unused passes go too, so they cannot open a later hold.
      passes_.clear();
      release_all_ = true;
    } else {
      held_.erase(folder);
      held_embed_.erase(folder);
      passes_.erase(folder);
    }
  }
  cv_.notify_all();
}

// Passes add up and may be given before the requests arrive. They are taken only while the folder
// is held: with three requests waiting, Pass(folder, 2) lets two go and the third stays.
void FakeDrive::Pass(const Id& folder, int requests) {
  {
    std::lock_guard lock(mu_);
    passes_[folder] += requests;
  }
  cv_.notify_all();
}

bool FakeDrive::WaitForHeld(int count, milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_now_ >= count; });
}

std::vector<RecordedRequest> FakeDrive::Requests() {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& l : log_) out.push_back(l.request);
  return out;
}

// An empty endpoint or folder matches everything, so Count("", "") is the number of logged
// requests.
int FakeDrive::Count(std::string_view endpoint, const Id& folder) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : log_) {
    if ((endpoint.empty() || l.endpoint == endpoint) && (folder.empty() || l.folder == folder)) ++n;
  }
  return n;
}

int FakeDrive::MaxInFlight() {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int64_t FakeDrive::BytesServed() {
  std::lock_guard lock(mu_);
  return bytes_served_;
}

// The handlers call this before any gate, so a request shows up in the log while it is still held.
void FakeDrive::Log(std::string endpoint, const Id& folder, const httplib::Request& req) {
  std::lock_guard lock(mu_);
  log_.push_back({std::move(endpoint), folder,
                  RecordedRequest{req.method, req.target, req.path, req.headers, req.body}});
}

// Needs mu_ locked through `lock`; the wait gives it up and takes it back. `held` must be the
// member set itself and not a copy, since the wait has to see changes made by Release.
void FakeDrive::WaitWhileHeldLocked(std::unique_lock<std::mutex>& lock, const std::set<Id>& held,
                                    const Id& folder) {
  // Takes one of the folder's passes, when there is one.
  const auto pass = [&] {
    auto it = passes_.find(folder);
    if (it == passes_.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  if (!held.contains(folder) || pass()) return;
  ++held_now_;
  cv_.notify_all();
  // pass() takes a pass as a side effect, so it stands last: a request that is free to go for
  // another reason must not use one up.
  cv_.wait(lock, [&] { return stopping_ || release_all_ || !held.contains(folder) || pass(); });
  --held_now_;
}

// Returns true when it has written a fault answer, and the caller must then return without
// touching the response. It locks mu_ itself, so it must be called without it.
bool FakeDrive::FolderGate(const Id& folder, httplib::Response& res, bool listing_page) {
  std::unique_lock lock(mu_);
  milliseconds latency = latency_;
  WaitWhileHeldLocked(lock, held_, folder);
  if (latency > 0ms) {
    // The condition keeps other notifications from cutting the delay short, while the destructor
    // can still end it.
    cv_.wait_for(lock, latency, [&] { return stopping_; });
  }
  // Looked up after the waits, so a fault set while a request is held applies to it.
  auto it = faults_.find(folder);
  if (it == faults_.end() || it->second.times == 0) return false;
  // A fault that starts after some pages concerns listings alone; other requests for the folder
  // pass.
  if (it->second.after_pages > 0 && !listing_page) return false;
  // With after_pages 2, the first two pages go through and the third fails. The count then stays
  // at 2, so retries fail as well until times is used up.
  if (listing_page && pages_served_[folder] < it->second.after_pages) {
    ++pages_served_[folder];
    return false;
  }
  // A positive count runs down to 0, which switches the fault off. A negative one is left alone
  // and so lasts forever.
  if (it->second.times > 0) --it->second.times;
  // Status 200 with a page that holds no entries: the client has to recognise the failure from the
  // body.
  if (it->second.empty_page) {
    res.status = 200;
    res.set_content("<html><body><p>Our systems have detected unusual traffic.</p></body></html>",
                    "text/html; charset=utf-8");
  } else {
    res.status = it->second.status;
    res.set_content(ApiError(it->second.status, "Internal Error"), "application/json");
  }
  return true;
}

namespace {

// Counts a folder request as in flight for as long as its handler runs.
class InFlight {
 public:
  // Takes the mutex in both constructor and destructor, so the handler must not hold it at either
  // point. The handlers create it before the gates, which makes waiting requests count towards the
  // peak.
  InFlight(std::mutex& mu, int& now, int& peak) : mu_(mu), now_(now) {
    std::lock_guard lock(mu_);
    peak = std::max(peak, ++now_);
  }
  ~InFlight() {
    std::lock_guard lock(mu_);
    --now_;
  }

 private:
  std::mutex& mu_;
  int& now_;
};

}  // namespace

// Serves the embedded view and the folder page from the same children. Both give 404 for unknown
// ids and for files; the quota page is answered first and is neither logged nor counted.
void FakeDrive::Web(const httplib::Request& req, httplib::Response& res) {
  const bool embed = req.path == "/embeddedfolderview";
  constexpr std::string_view kFolders = "/drive/folders/";
  const bool page = std::string_view(req.path).starts_with(kFolders);
  if (req.path == "/quota-page") {
    res.set_content("<html><title>Google Drive - Quota exceeded</title></html>",
                    "text/html; charset=utf-8");
    return;
  }
  if (!embed && !page) {
    res.status = 404;
    return;
  }
  const Id id = embed ? req.get_param_value("id") : req.path.substr(kFolders.size());
  Log(embed ? "embed" : "page", id, req);
  InFlight flight(mu_, in_flight_, max_in_flight_);
  if (embed) {
    std::unique_lock lock(mu_);
    WaitWhileHeldLocked(lock, held_embed_, id);
  }
  if (FolderGate(id, res, false)) return;
  {
    std::lock_guard lock(mu_);
    if (auto it = private_.find(id); it != private_.end()) {
      // A redirect to another origin, as for a signed-out visitor, so a client that follows it
      // ends with a 200 page that is no folder.
      if (it->second == 302) {
        res.set_redirect(signin_->Origin() + "/ServiceLogin?continue=drive");
      } else {
        res.status = it->second;
      }
      return;
    }
  }
  const DriveTree::Node* folder = tree_.Find(id);
  if (folder == nullptr || !folder->folder) {
    res.status = 404;
    return;
  }
  std::vector<const DriveTree::Node*> kids;
  for (const auto* n : tree_.Children(id)) {
    if (!n->file.trashed) kids.push_back(n);
  }
  if (embed) {
    std::string body = "<!DOCTYPE html><html><head><title>" + HtmlEscape(folder->name) +
                       "</title></head><body><div class=\"flip-entries\">\n";
    for (const auto* n : kids) {
      std::string href;
      const DriveTree::Node* target = n;
      // A shortcut keeps its own entry id and name, but its link leads to the target. The client
      // has to take type and id from the link, and a shortcut whose target is missing is left out.
      if (n->file.mime == kShortcutMime) target = tree_.Find(n->file.shortcut_to);
      if (target == nullptr) continue;
      if (target->folder) {
        href = "https://drive.google.com/drive/folders/" + target->id;
      } else if (std::string_view(target->file.mime).starts_with(resolver::kGDriveAppsPrefix)) {
        href = "https://docs.google.com/document/d/" + target->id + "/edit?usp=drive_web";
      } else {
        href = "https://drive.google.com/file/d/" + target->id + "/view?usp=drive_web";
      }
      body += "<div class=\"flip-entry\" id=\"entry-" + n->id +
              "\" tabindex=\"0\" role=\"link\"><a href=\"" + href +
              "\" target=\"_blank\"><div class=\"flip-entry-thumb\"><img src=\"/x.png\"></div>\n"
              "<div class=\"flip-entry-info\"><div class=\"flip-entry-title\">" +
              HtmlEscape(n->name) +
              "</div><div class=\"flip-entry-last-modified\"><div>1 Jan</div></div></div></a>"
              "</div>\n";
    }
    body += "</div></body></html>";
    res.set_content(body, "text/html; charset=utf-8");
    return;
  }
  // Drive's own page carries only the first entries of a big folder.
  Json rows = Json::array();
  for (const auto* n : kids) {
    // Cut at 50 without any sign of it in the page, so a client must not take a full page for the
    // whole folder.
    if (rows.size() == 50) break;
    std::string mime = n->folder              ? std::string(resolver::kGDriveFolderMime)
                       : n->file.mime.empty() ? "application/octet-stream"
                                              : n->file.mime;
    Json row = {n->id, Json::array({id}), n->name, mime};
    // Nine fillers for positions 4 to 12, which put the size at index 13; for folders it is null.
    for (int k = 4; k < 13; ++k) row.push_back(0);
    row.push_back(n->folder ? Json(nullptr) : Json(n->file.size));
    rows.push_back(std::move(row));
  }
  // A folder without children has null in place of the list, not an empty array.
  Json block = Json::array({kids.empty() ? Json(nullptr) : rows, nullptr});
  std::string body = "<!DOCTYPE html><html><head><title>" + HtmlEscape(folder->name) +
                     " - Google Drive</title></head><body><script>window['_DRIVE_ivd'] = '" +
                     JsEscape(block.dump()) + "';</script></body></html>";
  res.set_content(body, "text/html; charset=utf-8");
}

void FakeDrive::SignIn(const httplib::Request& req, httplib::Response& res) {
  Log("signin", "", req);
  res.set_content(
      "<html><head><title>Sign in - Google Accounts</title></head><body><form "
      "action=\"https://accounts.google.com/v3/signin/identifier\"></form></body></html>",
      "text/html; charset=utf-8");
}

// The rule decides first whether an error, a notice page or the content is sent; the warning mode
// falls through to the content once confirmed. The content path then names the file and cuts out a
// requested range.
void FakeDrive::Download(const httplib::Request& req, httplib::Response& res) {
  const Id id = req.get_param_value("id");
  Log("download", id, req);
  if (req.path != "/download") {
    res.status = 404;
    return;
  }
  DownloadRule rule;
  {
    std::lock_guard lock(mu_);
    DownloadRule& r = downloads_[id];
    rule = r;
    // Counts each request, whatever its outcome. With after = 1 the first sees 0 < 1 and is
    // normal, and the second gets the mode.
    if (r.served++ < r.after) rule.mode = DownloadMode::kNormal;
  }
  const DriveTree::Node* node = tree_.Find(id);
  if (node == nullptr || node->folder) {
    res.status = 404;
    res.set_content("<html>Not found</html>", "text/html");
    return;
  }
  // Notice pages count as served bytes just like file content.
  auto page = [&](std::string_view title, std::string_view type) {
    std::string body =
        fmt::format("<html><head><title>{}</title></head><body></body></html>", title);
    {
      std::lock_guard lock(mu_);
      bytes_served_ += static_cast<int64_t>(body.size());
    }
    res.set_content(body, std::string(type));
  };
  switch (rule.mode) {
    case DownloadMode::kStatus:
      res.status = rule.status;
      return;
    case DownloadMode::kWarning:
      // The notice comes back with status 200 until the request is repeated with confirm=t.
      if (req.get_param_value("confirm") != "t") {
        page("Google Drive - Virus scan warning", "text/html; charset=utf-8");
        return;
      }
      break;
    case DownloadMode::kQuota:
      if (rule.page_type == "redirect") {
        res.set_redirect(web_->Origin() + "/quota-page");
      } else {
        page("Google Drive - Quota exceeded", rule.page_type);
      }
      return;
    case DownloadMode::kIgnoreRange:
      // The provider runs after this handler has returned, so it captures only `this`. The offset
      // does not matter because the body is one repeated letter.
      res.set_content_provider(static_cast<size_t>(kStreamBytes), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 64 * 1024), 'x');
                                 (void)offset;
                                 // A failed write means the client has hung up, and false ends the
                                 // transfer. Bytes are counted after the write, so a test can
                                 // check how soon the client gave up.
                                 if (!sink.write(chunk.data(), chunk.size())) return false;
                                 std::lock_guard lock(mu_);
                                 bytes_served_ += static_cast<int64_t>(chunk.size());
                                 return true;
                               });
      return;
    case DownloadMode::kNormal:
      break;
  }
  const std::string& name = node->name;
  if (!name.empty()) {
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    // A quoted filename carries plain ASCII only. Other names get a fixed fallback plus filename*,
    // where "Ação.iso" is written A%C3%A7%C3%A3o.iso.
    bool ascii = std::all_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    res.set_header(
        "Content-Disposition",
        ascii ? "attachment; filename=\"" + quoted + "\""
              : "attachment; filename=\"download\"; filename*=UTF-8''" + PercentEncodeAll(name));
  }
  const std::string& content = node->file.content;
  res.set_header("Accept-Ranges", "bytes");
  std::string body = content;
  if (req.has_header("Range") && !content.empty()) {
    auto ranges = req.ranges;
    if (ranges.size() == 1) {
      int64_t first = ranges[0].first;
      // An open end arrives as a negative second value and means the last byte; an end past the
      // content is cut back. For 10 bytes, 4-99 becomes 4-9: six bytes and "bytes 4-9/10".
      int64_t last =
          ranges[0].second < 0
              ? static_cast<int64_t>(content.size()) - 1
              : std::min<int64_t>(ranges[0].second, static_cast<int64_t>(content.size()) - 1);
      // A start past the end or several ranges leave this handler's answer at the full body. The
      // total comes from the stored content and not from the announced size.
      if (first >= 0 && first <= last) {
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, content.size()));
        body = content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    bytes_served_ += static_cast<int64_t>(body.size());
  }
  res.set_content(body, "application/octet-stream");
}

// Writes the error answer itself and returns false. The key "disabled" plays a project whose API
// is switched off, with 403, so a test can tell that apart from a wrong key, with 400.
bool FakeDrive::KeyOk(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.get_param_value("key");
  if (key == api_key_) return true;
  if (key == "disabled") {
    res.status = 403;
    res.set_content(ApiError(403,
                             "Google Drive API has not been used in project 1234 before or it "
                             "is disabled. Enable it by visiting the console."),
                    "application/json");
  } else {
    res.status = 400;
    res.set_content(ApiError(400, "API key not valid. Please pass a valid API key."),
                    "application/json");
  }
  return false;
}

void FakeDrive::Api(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view kFiles = "/drive/v3/files";
  std::string_view path = req.path;
  if (!path.starts_with(kFiles)) {
    res.status = 404;
    return;
  }
  // Takes mu_, so it must not be called while the lock is held.
  auto is_private = [&](const Id& id) {
    std::lock_guard lock(mu_);
    return private_.contains(id);
  };
  if (path.size() > kFiles.size() + 1 && path[kFiles.size()] == '/') {
    const Id id(path.substr(kFiles.size() + 1));
    Log("meta", id, req);
    InFlight flight(mu_, in_flight_, max_in_flight_);
    // The key is checked before the gate, so a request with a bad key is not held and does not use
    // up a fault.
    if (!KeyOk(req, res) || FolderGate(id, res, false)) return;
    const DriveTree::Node* n = tree_.Find(id);
    // Private and unknown ids get the same 404, so a client cannot tell them apart.
    if (n == nullptr || is_private(id)) {
      res.status = 404;
      res.set_content(ApiError(404, "File not found: " + id), "application/json");
      return;
    }
    std::string mime = n->folder
                           ? std::string(resolver::kGDriveFolderMime)
                           : (n->file.mime.empty() ? "application/octet-stream" : n->file.mime);
    res.set_content(Json{{"id", n->id}, {"name", n->name}, {"mimeType", mime}}.dump(),
                    "application/json");
    return;
  }
  if (path != kFiles) {
    res.status = 404;
    return;
  }
  const std::string q = req.get_param_value("q");
  auto query = ParseQuery(q);
  // Logged before any check, so refused listings count too; one whose query cannot be read is
  // logged under no folder.
  Log("list", query ? query->parent : "", req);
  InFlight flight(mu_, in_flight_, max_in_flight_);
  if (!KeyOk(req, res)) return;
  if (!query) {
    res.status = 400;
    res.set_content(ApiError(400, "Invalid Value"), "application/json");
    return;
  }
  if (FolderGate(query->parent, res, true)) return;
  if (is_private(query->parent)) {
    res.status = 404;
    res.set_content(ApiError(404, "File not found"), "application/json");
    return;
  }
  const std::string order = req.get_param_value("orderBy");
  bool empty_first = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = failing_orders_.find(query->parent);
        it != failing_orders_.end() && it->second.first == order) {
      res.status = it->second.second;
      res.set_content(ApiError(res.status, "Internal Error"), "application/json");
      return;
    }
    // Decided under the lock but answered further down, because the token must first be bound to
    // this query.
    empty_first = query->from_ms && !req.has_param("pageToken") &&
                  empty_first_slices_.contains(query->parent);
  }
  int page_size = 100;
  if (req.has_param("pageSize"))
    page_size = std::max(1, std::atoi(req.get_param_value("pageSize").c_str()));
  std::vector<const DriveTree::Node*> kids;
  for (const auto* n : tree_.Children(query->parent)) {
    if (n->file.trashed) continue;
    // The range includes its start and excludes its end, so neighbouring slices share no file and
    // leave no gap.
    if (query->from_ms && (n->created_ms < *query->from_ms || n->created_ms >= *query->to_ms)) {
      continue;
    }
    kids.push_back(n);
  }
  // Any orderBy other than this exact text is served in ascending creation order.
  const bool desc = order == "createdTime desc";
  // Equal times are ordered by id in both directions, so the order is complete and repeats on each
  // request. Offset tokens depend on that.
  std::stable_sort(kids.begin(), kids.end(), [&](const auto* a, const auto* b) {
    if (a->created_ms != b->created_ms) {
      return desc ? a->created_ms > b->created_ms : a->created_ms < b->created_ms;
    }
    return a->id < b->id;
  });
  // A token names its query, so a token pasted into another query is refused as Drive does.
  const std::string bind =
      std::to_string(std::hash<std::string>{}(q + "|" + order + "|" + std::to_string(page_size)));
  if (empty_first) {
    res.set_content(Json{{"files", Json::array()}, {"nextPageToken", bind + ":0"}}.dump(),
                    "application/json");
    return;
  }
  size_t offset = 0;
  if (req.has_param("pageToken")) {
    const std::string token = req.get_param_value("pageToken");
    // The offset stands after the last colon. A token bound to another query, order or page size
    // differs in the first part and gets 400.
    size_t colon = token.rfind(':');
    if (colon == std::string::npos || token.substr(0, colon) != bind) {
      res.status = 400;
      res.set_content(ApiError(400, "Invalid Value"), "application/json");
      return;
    }
    offset = static_cast<size_t>(std::atoll(token.c_str() + colon + 1));
  }
  Json files = Json::array();
  for (size_t i = offset; i < kids.size() && i < offset + static_cast<size_t>(page_size); ++i) {
    const auto* n = kids[i];
    Json f = {{"id", n->id}, {"name", n->name}, {"createdTime", Created(n->created_ms)}};
    if (n->folder) {
      f["mimeType"] = resolver::kGDriveFolderMime;
    } else if (n->file.mime == kShortcutMime) {
      f["mimeType"] = n->file.mime;
      const DriveTree::Node* target = tree_.Find(n->file.shortcut_to);
      std::string target_mime =
          target == nullptr ? ""
          : target->folder
              ? std::string(resolver::kGDriveFolderMime)
              : (target->file.mime.empty() ? "application/octet-stream" : target->file.mime);
      f["shortcutDetails"] = {{"targetId", n->file.shortcut_to}, {"targetMimeType", target_mime}};
    } else if (!n->file.mime.empty()) {
      f["mimeType"] = n->file.mime;
    } else {
      f["mimeType"] = "application/octet-stream";
      // A string, as the API sends 64-bit numbers. Files with an explicit type carry no size here.
      f["size"] = std::to_string(n->file.size);
    }
    files.push_back(std::move(f));
  }
  Json doc = {{"files", files}};
  // With five children and pages of two, the tokens carry offsets 2 and 4; at offset 4 the sum 6
  // is past the end, so the last page has no token.
  if (offset + static_cast<size_t>(page_size) < kids.size()) {
    doc["nextPageToken"] = bind + ":" + std::to_string(offset + static_cast<size_t>(page_size));
  }
  res.set_content(doc.dump(), "application/json");
}

// Refuses each address outside loopback, so a test whose endpoints are set wrongly fails with an
// error instead of reaching a real server. The port is not looked at.
http::ConnectCheck LoopbackOnlyCheck() {
  return [](const http::IpAddress& address, uint16_t) -> Status {
    if (address.IsLoopback()) return {};
    return Fail("conexão recusada: " + address.ToString() + " não é loopback");
  };
}

// Gives a client whose requests all fail at connecting, for tests of an unreachable Drive. The
// loopback check lets the address through, so the error comes from the connection and not from the
// check.
std::shared_ptr<resolver::GDrive> RefusingGDrive() {
  // Port 1 (tcpmux) is privileged and unused on any machine that runs these tests.
  const std::string base = "http://127.0.0.1:1";
  resolver::GDriveOptions o;
  o.endpoints = {base, base, base + "/drive/v3"};
  o.connect_check = LoopbackOnlyCheck();
  // Refused connections are retried like any failure; the waits would only delay the answer.
  o.sleep = [](const Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
  return std::make_shared<resolver::GDrive>(std::move(o));
}

}  // namespace moxel::testing
