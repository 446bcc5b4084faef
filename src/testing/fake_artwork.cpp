/*
 * Builds tiny PNG images and answers HTTP requests in the shape of three artwork services, from
 * data that a test fills in through setters. Requests enter ArtworkFake::Serve, which picks a
 * route, updates the counters, waits while the gate is closed, and then sends a canned answer or
 * runs the route's handler. The base class guards its state with mu_ and the derived fakes guard
 * theirs with data_mu_; Serve lets go of mu_ before it runs a handler. Handlers capture the
 * derived object, so a derived class has to call Stop before its own members are destroyed.
 */
#include "testing/fake_artwork.h"

#include <zlib.h>

#include <chrono>

namespace moxel::testing {
namespace {

// The length field counts the data alone, while the checksum covers type and data together, which
// is why the two are joined first. IEND has no data, so it gets length 0 and a checksum over its
// four type bytes.
void AppendChunk(std::string& png, std::string_view type, std::string_view data) {
  auto be32 = [&png](uint32_t v) {
    // Most significant byte first, as PNG requires: 13 is written as 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  png += body;
  be32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

void JsonReply(httplib::Response& res, const Json& doc) {
  res.status = 200;
  res.set_content(DumpJson(doc), "application/json");
}

// An absent parameter, text without a leading number and a value too large for int all give the
// fallback. stoi stops at the first character that is no digit, so "2x" reads as 2.
int IntParam(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::string TinyPng(unsigned char red, unsigned char green, unsigned char blue) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 1×1, 8-bit RGB, no interlace.
  AppendChunk(png, "IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13));
  // A PNG scanline starts with its filter type; 0 means the three colour bytes follow unfiltered.
  const unsigned char row[4] = {0, red, green, blue};
  unsigned char packed[64];
  // Goes into compress as the capacity of the buffer and comes out as the number of bytes written,
  // so the chunk takes just that part. Four input bytes fit in 64 even when zlib cannot shrink
  // them.
  uLongf packed_size = sizeof packed;
  compress(packed, &packed_size, row, sizeof row);
  AppendChunk(png, "IDAT", std::string(reinterpret_cast<char*>(packed), packed_size));
  AppendChunk(png, "IEND", "");
  return png;
}

// --- ArtworkFake ---

ArtworkFake::ArtworkFake() : server_(std::make_unique<FakeHttpServer>()) {
  // Kept as a copy because Stop gives server_ away, and Origin must still answer after that. It
  // does not change again, so Origin needs no lock.
  origin_ = server_->Origin();
  server_->SetFallback(
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

ArtworkFake::~ArtworkFake() { Stop(); }

std::string ArtworkFake::Origin() const { return origin_; }

// Replaces an earlier canned answer or redirect of the same route. The name is not checked against
// the registered routes, so a misspelt one simply has no effect.
void ArtworkFake::SetAnswer(std::string_view route, int status, std::string body) {
  std::lock_guard lock(mu_);
  canned_[std::string(route)] = {status, std::move(body), ""};
}

void ArtworkFake::SetRedirect(std::string_view route, std::string location) {
  std::lock_guard lock(mu_);
  canned_[std::string(route)] = {302, "", std::move(location)};
}

void ArtworkFake::ClearAnswer(std::string_view route) {
  std::lock_guard lock(mu_);
  if (auto it = canned_.find(route); it != canned_.end()) canned_.erase(it);
}

void ArtworkFake::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

// Held requests and WaitForHeld share one condition variable, so all waiters must be woken and
// each tests its own condition again.
void ArtworkFake::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

// Counts the requests waiting at this moment, not those held in the past. Serve notifies after it
// raises held_, which is what wakes this wait.
bool ArtworkFake::WaitForHeld(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= count; });
}

int ArtworkFake::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

// The peak since construction; nothing resets it. Requests waiting at the gate count too, so
// holding requests shows how many a client sends in parallel.
int ArtworkFake::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int ArtworkFake::Count(std::string_view route) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

// The recording lives in the server, so after Stop the list is empty; read it before stopping.
std::vector<RecordedRequest> ArtworkFake::Requests() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Requests() : std::vector<RecordedRequest>{};
}

// Can be called repeatedly: the derived destructor calls it and then the base destructor does,
// when server_ is already null. ending_ stays set, so a request that was held is let through and
// answered 503.
void ArtworkFake::Stop() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  // The server is moved out under the lock but destroyed after it is released. Handlers take mu_
  // again on their way out, so destroying the server with the lock held could leave both sides
  // waiting.
  std::unique_ptr<FakeHttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  server.reset();
}

void ArtworkFake::Route(std::string name, std::string prefix, Answer answer, Match match) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(name), std::move(prefix), std::move(answer), std::move(match)});
}

// A request that fits no route gets 404 and touches none of the counters, though the server may
// still have recorded it.
void ArtworkFake::Serve(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  const RouteEntry* route = nullptr;
  for (const auto& r : routes_) {
    if (req.path.starts_with(r.prefix) && (!r.match || r.match(req))) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) {
    res.status = 404;
    res.set_content("no such route", "text/plain");
    return;
  }
  // Name and handler are copied because the lock is given up below, and Route may then grow
  // routes_ and leave the pointer dangling.
  const std::string name = route->name;
  Answer answer = route->answer;
  ++counts_[name];
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  if (hold_) {
    ++held_;
    cv_.notify_all();
    // Waiting releases mu_, so other requests can arrive and be held as well, and Release or Stop
    // can change the flags.
    cv_.wait(lock, [this] { return !hold_ || ending_; });
    --held_;
  }
  // Looked up after the gate, so an answer set while a request is held applies to that request.
  std::optional<Canned> canned;
  if (auto it = canned_.find(name); it != canned_.end()) canned = it->second;
  const bool ending = ending_;
  // The handler runs without mu_, which lets several requests be answered at once.
  lock.unlock();
  if (ending) {
    res.status = 503;
  } else if (canned) {
    res.status = canned->status;
    res.set_content(canned->body, "application/json");
    if (!canned->location.empty()) res.set_header("Location", canned->location);
  } else {
    answer(req, res);
  }
  lock.lock();
  --in_flight_;
}

// --- FakeThumbnails ---

FakeThumbnails::FakeThumbnails() {
  Route("raw", "/libretro-thumbnails/",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string marker = "/master/Named_Boxarts/";
          // The repository part of the path is not looked at. For
          // "/libretro-thumbnails/X/master/Named_Boxarts/A.png" the key is "A.png".
          const size_t at = req.path.find(marker);
          std::lock_guard lock(data_mu_);
          auto it = at == std::string::npos ? images_.end()
                                            : images_.find(req.path.substr(at + marker.size()));
          if (it == images_.end() || (head_misses_ && req.method == "HEAD")) {
            res.status = 404;
            res.set_content("404: Not Found", "text/plain");
            return;
          }
          res.status = 200;
          res.set_content(it->second, "image/png");
        });
  Route("contents", "/repos/libretro-thumbnails/",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string prefix = "/repos/libretro-thumbnails/";
          const size_t end = req.path.find("/contents/Named_Boxarts");
          if (end == std::string::npos) {
            res.status = 404;
            return;
          }
          const std::string repo = req.path.substr(prefix.size(), end - prefix.size());
          // Both values are raised to at least 1, so the start index computed below cannot become
          // negative and wrap when cast to size_t.
          const int per_page = std::max(1, IntParam(req, "per_page", 30));
          const int page = std::max(1, IntParam(req, "page", 1));
          Json items = Json::array();
          std::lock_guard lock(data_mu_);
          // A scripted page comes before the endless mode and the listing, and it applies to the
          // page number in whichever repository is asked for.
          if (auto it = page_answers_.find(page); it != page_answers_.end()) {
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json");
            return;
          }
          if (endless_) {
            for (int i = 0; i < per_page; ++i) {
              items.push_back(
                  {{"name", "Endless " + std::to_string(page) + "-" + std::to_string(i) + ".png"},
                   {"type", "file"}});
            }
          } else if (auto it = listings_.find(repo); it != listings_.end()) {
            const auto& all = it->second;
            // With per_page 2, page 2 covers indexes 2 and 3. A page past the end gives an empty
            // array with status 200, while an unknown repository gives 404.
            for (size_t i = static_cast<size_t>((page - 1) * per_page);
                 i < all.size() && i < static_cast<size_t>(page * per_page); ++i) {
              items.push_back({{"name", all[i].name}, {"type", all[i].type}, {"size", 1234}});
            }
          } else {
            res.status = 404;
            res.set_content(R"({"message":"Not Found"})", "application/json");
            return;
          }
          JsonReply(res, items);
        });
}

void FakeThumbnails::SetImage(std::string name, std::string bytes) {
  std::lock_guard lock(data_mu_);
  images_[std::move(name)] = std::move(bytes);
}

void FakeThumbnails::SetListing(std::string repo, std::vector<ListingEntry> entries) {
  std::lock_guard lock(data_mu_);
  listings_[std::move(repo)] = std::move(entries);
}

void FakeThumbnails::SetEndlessPages(bool endless) {
  std::lock_guard lock(data_mu_);
  endless_ = endless;
}

void FakeThumbnails::SetHeadMisses(bool misses) {
  std::lock_guard lock(data_mu_);
  head_misses_ = misses;
}

void FakeThumbnails::SetPageAnswer(int page, int status, std::string body) {
  std::lock_guard lock(data_mu_);
  if (status == 0) {
    page_answers_.erase(page);
  } else {
    page_answers_[page] = {status, std::move(body)};
  }
}

// --- FakeTgdb ---

FakeTgdb::FakeTgdb() {
  // The searched name is ignored: the answer holds the games set by the test, in their order.
  Route("search", "/v1/Games/ByGameName", [this](const httplib::Request&, httplib::Response& res) {
    Json games = Json::array();
    std::lock_guard lock(data_mu_);
    for (const auto& g : games_) {
      games.push_back({{"id", g.id}, {"game_title", g.title}, {"platform", 6}, {"region_id", 1}});
    }
    JsonReply(res, {{"code", 200},
                    {"data", {{"count", games.size()}, {"games", games}}},
                    {"remaining_monthly_allowance", 999}});
  });
  Route("images", "/v1/Games/Images", [this](const httplib::Request& req, httplib::Response& res) {
    Json images = Json::object();
    std::lock_guard lock(data_mu_);
    for (const auto& [id, list] : images_) {
      // A game set to nullopt is left out of the object, while one with an empty list appears with
      // an empty array, so a test can tell the two cases apart.
      if (!list) continue;
      Json entries = Json::array();
      int n = 0;
      for (const auto& image : *list) {
        entries.push_back({{"id", ++n},
                           {"type", image.type},
                           {"side", image.side},
                           {"filename", image.filename},
                           {"resolution", nullptr}});
      }
      images[std::to_string(id)] = entries;
    }
    (void)req;
    // count is the number of games that have a list, not the number of images. The "original" base
    // falls back to this fake's own origin, so image downloads come back to the "image" route.
    JsonReply(res, {{"code", 200},
                    {"data",
                     {{"count", images.size()},
                      {"base_url",
                       {{"original", original_.value_or(Origin() + "/images/original/")},
                        {"small", Origin() + "/images/small/"}}},
                      {"images", images}}}});
  });
  Route("image", "/images/original/", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(data_mu_);
    auto it = files_.find(req.path.substr(std::string_view("/images/original/").size()));
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(it->second, "image/jpeg");
  });
}

void FakeTgdb::SetGames(std::vector<TgdbGame> games) {
  std::lock_guard lock(data_mu_);
  games_ = std::move(games);
}

void FakeTgdb::SetImages(int64_t game_id, std::optional<std::vector<TgdbImage>> images) {
  std::lock_guard lock(data_mu_);
  images_[game_id] = std::move(images);
}

void FakeTgdb::SetOriginalBase(std::string base) {
  std::lock_guard lock(data_mu_);
  original_ = std::move(base);
}

void FakeTgdb::SetImageFile(std::string path, std::string bytes) {
  std::lock_guard lock(data_mu_);
  files_[std::move(path)] = std::move(bytes);
}

// --- FakeWikipedia ---

FakeWikipedia::FakeWikipedia() {
  auto api = [this](const httplib::Request& req, httplib::Response& res) {
    Seen seen;
    // For "/pt/w/api.php" the second slash is at 3, so the language is the two characters from
    // index 1, "pt".
    const size_t slash = req.path.find('/', 1);
    seen.lang = req.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    for (const auto& [key, value] : req.params) seen.params[key] = value;
    seen.user_agent = req.get_header_value("User-Agent");
    std::lock_guard lock(data_mu_);
    // Recorded before the lookups below, because operator[] on params inserts empty entries for
    // missing keys and those must not show up in Seens. Requests that got a canned answer do not
    // reach this handler and are not recorded here.
    seen_.push_back(seen);
    if (!req.path.ends_with("/w/api.php")) {
      res.status = 404;
      return;
    }
    if (seen.params["list"] == "search") {
      Json hits = Json::array();
      auto it = searches_.find({seen.lang, seen.params["srsearch"]});
      if (it != searches_.end()) {
        // Raised before use, so the first hit has page id 101.
        int page_id = 100;
        for (const auto& title : it->second) {
          hits.push_back({{"ns", 0}, {"title", title}, {"pageid", ++page_id}, {"snippet", ""}});
        }
      }
      JsonReply(res, {{"batchcomplete", ""}, {"query", {{"search", hits}}}});
      return;
    }
    const std::string title = seen.params["titles"];
    // A title without an extract is answered with status 200 and a page "-1" marked missing, so
    // the client has to notice the miss in the body.
    auto it = extracts_.find({seen.lang, title});
    Json pages =
        it == extracts_.end()
            ? Json{{"-1", {{"ns", 0}, {"title", title}, {"missing", ""}}}}
            : Json{{"4242", {{"pageid", 4242}, {"title", title}, {"extract", it->second}}}};
    JsonReply(res, {{"batchcomplete", ""}, {"query", {{"pages", pages}}}});
  };
  // The language is the first path segment; the route is told apart by the query.
  Route("search", "/", api,
        [](const httplib::Request& req) { return req.get_param_value("list") == "search"; });
  // Registered after "search", so a request carrying both list=search and titles counts as a
  // search. One with neither fits no route and gets 404.
  Route("extract", "/", api, [](const httplib::Request& req) { return req.has_param("titles"); });
}

void FakeWikipedia::SetSearch(std::string lang, std::string srsearch,
                              std::vector<std::string> titles) {
  std::lock_guard lock(data_mu_);
  searches_[{std::move(lang), std::move(srsearch)}] = std::move(titles);
}

void FakeWikipedia::SetExtract(std::string lang, std::string title, std::string extract) {
  std::lock_guard lock(data_mu_);
  extracts_[{std::move(lang), std::move(title)}] = std::move(extract);
}

std::vector<FakeWikipedia::Seen> FakeWikipedia::Seens() const {
  std::lock_guard lock(data_mu_);
  return seen_;
}

assets::AssetEndpoints ArtworkFakes::Endpoints() const {
  assets::AssetEndpoints e;
  e.raw = thumbnails.Origin();
  e.github_api = thumbnails.Origin();
  e.tgdb_api = tgdb.Origin();
  e.tgdb_images = tgdb.Origin();
  // {lang} is left in the text as a placeholder; once filled in, it becomes the first path
  // segment, from which the handler reads the language.
  e.wikipedia = wikipedia.Origin() + "/{lang}";
  return e;
}

}  // namespace moxel::testing
