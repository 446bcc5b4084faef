// Loopback fakes of the artwork services: the thumbnail repositories (raw-file host and contents
// listing), TheGamesDB (API and image host) and Wikipedia. Each answers only the requests and
// fields the fetcher uses, from data the test scripts, and shares these knobs: a canned status
// and body per route, a hold gate, an in-flight counter, counts per route and the recorded
// requests (method, path, raw query in `target`, headers).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/fetcher.h"
#include "base/json.h"
#include "testing/fake_http_server.h"

namespace moxel::testing {

// A 1×1 PNG of the colour, with valid chunk checksums; colours give images different bytes.
std::string TinyPng(unsigned char red = 255, unsigned char green = 0, unsigned char blue = 0);

// The knobs every artwork fake shares. Routes are named by the fake ("raw", "contents", ...).
class ArtworkFake {
 public:
  ArtworkFake();
  ArtworkFake(const ArtworkFake&) = delete;
  ArtworkFake& operator=(const ArtworkFake&) = delete;
  // Releases held requests and stops the server.
  virtual ~ArtworkFake();

  std::string Origin() const;
  // Every later request of the route gets this status and body instead of its scripted answer.
  void SetAnswer(std::string_view route, int status, std::string body);
  // Every later request of the route is answered 302 to `location`.
  void SetRedirect(std::string_view route, std::string location);
  void ClearAnswer(std::string_view route);
  // Requests arriving while held wait (counted in flight) until Release or the end of the fake.
  void Hold();
  void Release();
  // Waits until `count` requests are held; false when `limit` passed first.
  bool WaitForHeld(int count, std::chrono::milliseconds limit);
  int InFlight() const;
  int MaxInFlight() const;
  int Count(std::string_view route) const;
  std::vector<RecordedRequest> Requests() const;
  // Stops the server: later connections are refused.
  void Stop();

 protected:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Match = std::function<bool(const httplib::Request&)>;
  // Registers the route for requests whose path starts with `prefix` (and that `match` accepts,
  // when given). The first route registered that fits answers.
  void Route(std::string name, std::string prefix, Answer answer, Match match = nullptr);

 private:
  struct Canned {
    int status = 200;
    std::string body;
    std::string location;  // "" for no Location header
  };
  struct RouteEntry {
    std::string name;
    std::string prefix;
    Answer answer;
    Match match;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<FakeHttpServer> server_;
  std::string origin_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RouteEntry> routes_;                     // guarded by mu_
  std::map<std::string, Canned, std::less<>> canned_;  // guarded by mu_
  std::map<std::string, int, std::less<>> counts_;     // guarded by mu_
  bool hold_ = false;                                  // guarded by mu_
  bool ending_ = false;                                // guarded by mu_
  int held_ = 0;                                       // guarded by mu_
  int in_flight_ = 0;                                  // guarded by mu_
  int max_in_flight_ = 0;                              // guarded by mu_
};

struct ListingEntry {
  std::string name;
  std::string type = "file";
};

// Routes "raw" (HEAD and GET of /libretro-thumbnails/<repo>/master/Named_Boxarts/<name>) and
// "contents" (/repos/libretro-thumbnails/<repo>/contents/Named_Boxarts, paged by per_page/page).
class FakeThumbnails : public ArtworkFake {
 public:
  FakeThumbnails();
  // Stops the server before the data its handlers read goes away.
  ~FakeThumbnails() override { Stop(); }
  // The image of a file name ("Some Game (USA).png") in every repository.
  void SetImage(std::string name, std::string bytes);
  void SetListing(std::string repo, std::vector<ListingEntry> entries);
  // Every page of every listing is full, so a lister that follows full pages never ends.
  void SetEndlessPages(bool endless);
  // Every HEAD request is answered 404, whatever the image map holds; GET still serves.
  void SetHeadMisses(bool misses);
  // Page `page` of every listing gets this status and body; a status of 0 clears it.
  void SetPageAnswer(int page, int status, std::string body);

 private:
  std::map<std::string, std::string, std::less<>> images_;                  // guarded by data_mu_
  std::map<std::string, std::vector<ListingEntry>, std::less<>> listings_;  // guarded by data_mu_
  bool endless_ = false;                                                    // guarded by data_mu_
  bool head_misses_ = false;                                                // guarded by data_mu_
  std::map<int, std::pair<int, std::string>> page_answers_;                 // guarded by data_mu_
  mutable std::mutex data_mu_;
};

struct TgdbGame {
  int64_t id;
  std::string title;
};
struct TgdbImage {
  std::string type = "boxart";
  std::string side = "front";
  std::string filename;
};

// Routes "search" (/v1/Games/ByGameName), "images" (/v1/Games/Images) and "image" (the image
// host's /images/original/<path>). The "original" base defaults to this fake's image host.
class FakeTgdb : public ArtworkFake {
 public:
  FakeTgdb();
  // Stops the server before the data its handlers read goes away.
  ~FakeTgdb() override { Stop(); }
  void SetGames(std::vector<TgdbGame> games);
  // nullopt: the answer has no list for the game.
  void SetImages(int64_t game_id, std::optional<std::vector<TgdbImage>> images);
  void SetOriginalBase(std::string base);
  void SetImageFile(std::string path, std::string bytes);

 private:
  mutable std::mutex data_mu_;
  std::vector<TgdbGame> games_;                                      // guarded by data_mu_
  std::map<int64_t, std::optional<std::vector<TgdbImage>>> images_;  // guarded by data_mu_
  std::optional<std::string> original_;                              // guarded by data_mu_
  std::map<std::string, std::string, std::less<>> files_;            // guarded by data_mu_
};

// Route "search" (/<lang>/w/api.php with list=search) and "extract" (the same with titles=).
class FakeWikipedia : public ArtworkFake {
 public:
  struct Seen {
    std::string lang;
    std::map<std::string, std::string> params;  // decoded
    std::string user_agent;
  };

  FakeWikipedia();
  // Stops the server before the data its handlers read goes away.
  ~FakeWikipedia() override { Stop(); }
  // The result titles of a search, by language and decoded `srsearch`.
  void SetSearch(std::string lang, std::string srsearch, std::vector<std::string> titles);
  void SetExtract(std::string lang, std::string title, std::string extract);
  std::vector<Seen> Seens() const;

 private:
  mutable std::mutex data_mu_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> searches_;  // by data_mu_
  std::map<std::pair<std::string, std::string>, std::string> extracts_;  // guarded by data_mu_
  std::vector<Seen> seen_;                                               // guarded by data_mu_
};

// The three fakes together.
struct ArtworkFakes {
  FakeThumbnails thumbnails;
  FakeTgdb tgdb;
  FakeWikipedia wikipedia;

  // Raw host and API on the thumbnails fake, TheGamesDB API and image host on the TheGamesDB
  // fake, Wikipedia at "<origin>/{lang}".
  assets::AssetEndpoints Endpoints() const;
};

}  // namespace moxel::testing
