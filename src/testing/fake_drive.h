// A loopback stand-in for Google Drive: the embedded folder view and the folder page (web), the
// file download host and the Drive API v3 (metadata and listing, with `q`, `orderBy` and page
// tokens evaluated), plus a sign-in host that private folders redirect to. Tests point
// resolver::GDrive at Endpoints() and paste real-looking Drive links.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "resolver/gdrive.h"
#include "testing/fake_http_server.h"

namespace moxel::testing {

using Id = std::string;  // 33 characters

struct DriveFile {
  std::string name{};
  std::string content{};
  // "" is a plain file; a Drive type ("application/vnd.google-apps.document") makes a document;
  // "application/vnd.google-apps.shortcut" with `shortcut_to` makes a shortcut.
  std::string mime{};
  Id shortcut_to{};
  // -1: the content's length.
  int64_t size = -1;
  // Milliseconds since the epoch; 0: the order of creation in the tree.
  int64_t created_ms = 0;
  bool trashed = false;
};

class DriveTree {
 public:
  struct Node {
    Id id;
    Id parent;
    std::string name;
    bool folder = false;
    DriveFile file;  // for files, shortcuts and documents
    int64_t created_ms = 0;
  };

  // parent "": a root.
  Id AddFolder(const Id& parent, std::string name);
  Id AddFile(const Id& parent, DriveFile f);
  // "Jogos/SNES/a.sfc": names from a root down; "" when absent.
  Id IdOf(std::string_view path) const;

  // One root ("Gerada") with `folders` folders at most `max_depth` deep and `files` files,
  // spread at random (fixed by the seed) over three years of creation times. Names include
  // accents, decomposed forms and "Disc 2"/"Disc 10".
  static DriveTree Generate(int folders, int files, int max_depth, uint64_t seed);
  // {"name": ..., "children": [...]} for a folder, {"name": ..., "size": n} for a file; or
  // {"generate": {"folders", "files", "depth", "seed"}}.
  static Result<DriveTree> FromJson(const Json& doc);

  const Node* Find(const Id& id) const;
  std::vector<const Node*> Children(const Id& folder) const;

 private:
  Id NewId();
  std::vector<Node> nodes_;
  std::map<Id, size_t> index_;
  std::map<Id, std::vector<size_t>> children_;
};

enum class DownloadMode {
  kNormal,       // the file, with Range
  kWarning,      // the virus-scan page unless the address carries confirm=t
  kQuota,        // always Drive's quota page (see SetPageType)
  kIgnoreRange,  // 64 MiB streamed whatever the Range
  kStatus,       // the status given to SetDownload
};

struct FolderFault {
  int status = 500;
  int times = -1;  // -1: always
  // API listing pages of the folder served before the fault starts. With any, only listing pages
  // meet the fault: the metadata and the web views still answer.
  int after_pages = 0;
  // 200 with a page that is no folder view at all (neither title nor entries).
  bool empty_page = false;
};

class FakeDrive {
 public:
  explicit FakeDrive(DriveTree tree, std::string api_key = "fake-key");
  ~FakeDrive();  // releases holds
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  resolver::GDriveEndpoints Endpoints();
  const DriveTree& Tree() const { return tree_; }

  void SetLatency(std::chrono::milliseconds per_request);
  // The mode applies after `after` requests of the file were served normally.
  void SetDownload(const Id& file, DownloadMode m, int after = 0, int status = 0);
  // The Content-Type of the quota page ("text/html; charset=utf-8" by default); "redirect" makes
  // the download answer a 302 to the page on the web host instead.
  void SetPageType(const Id& file, std::string content_type);
  void SetPrivate(const Id& folder, int status);  // 403, 404, or 302 to the sign-in host
  void FailFolder(const Id& folder, FolderFault f);
  // API listing requests of the folder with this exact orderBy answer `status`.
  void FailListOrder(const Id& folder, std::string order_by, int status = 500);
  // The first page of every creation-time slice query of the folder comes back empty, with a
  // token that leads to the slice's real first page.
  void EmptyFirstSlicePages(const Id& folder);
  // Requests naming the folder wait until released.
  void Hold(const Id& folder);
  // Only the embedded view's requests of the folder wait until released.
  void HoldEmbed(const Id& folder);
  void Release(const Id& folder = "");
  // Lets the next `requests` held requests of a held folder through, one each, while the hold
  // stays for the ones after them.
  void Pass(const Id& folder, int requests);
  // Waits until `count` requests are held; false when `limit` passed first.
  bool WaitForHeld(int count, std::chrono::milliseconds limit);

  std::vector<RecordedRequest> Requests();
  // endpoint: "embed", "page", "meta", "list", "download" ("" for all); folder "" for any.
  int Count(std::string_view endpoint, const Id& folder = "");
  // Folder requests (embed, page, meta, list) that were in their handlers at once.
  int MaxInFlight();
  int64_t BytesServed();

 private:
  struct Server;
  struct Logged {
    std::string endpoint;
    Id folder;
    RecordedRequest request;
  };

  void Web(const httplib::Request& req, httplib::Response& res);
  void Download(const httplib::Request& req, httplib::Response& res);
  void Api(const httplib::Request& req, httplib::Response& res);
  void SignIn(const httplib::Request& req, httplib::Response& res);
  void Log(std::string endpoint, const Id& folder, const httplib::Request& req);
  // Latency, hold and fault of a folder request; true when the fault answered it.
  bool FolderGate(const Id& folder, httplib::Response& res, bool listing_page);
  // Waits while `held` names the folder, counted as held.
  void WaitWhileHeldLocked(std::unique_lock<std::mutex>& lock, const std::set<Id>& held,
                           const Id& folder);
  bool KeyOk(const httplib::Request& req, httplib::Response& res);

  DriveTree tree_;
  std::string api_key_;
  std::unique_ptr<Server> web_, download_, api_, signin_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                     // guarded by mu_
  std::chrono::milliseconds latency_{0};                      // guarded by mu_
  std::vector<Logged> log_;                                   // guarded by mu_
  std::set<Id> held_;                                         // guarded by mu_
  std::set<Id> held_embed_;                                   // guarded by mu_
  std::map<Id, int> passes_;                                  // guarded by mu_
  bool release_all_ = false;                                  // guarded by mu_
  int held_now_ = 0;                                          // guarded by mu_
  int in_flight_ = 0, max_in_flight_ = 0;                     // guarded by mu_
  int64_t bytes_served_ = 0;                                  // guarded by mu_
  std::map<Id, int> private_;                                 // guarded by mu_
  std::map<Id, FolderFault> faults_;                          // guarded by mu_
  std::map<Id, int> pages_served_;                            // guarded by mu_
  std::map<Id, std::pair<std::string, int>> failing_orders_;  // guarded by mu_
  std::set<Id> empty_first_slices_;                           // guarded by mu_
  struct DownloadRule {
    DownloadMode mode = DownloadMode::kNormal;
    int after = 0, status = 0, served = 0;
    std::string page_type = "text/html; charset=utf-8";
  };
  std::map<Id, DownloadRule> downloads_;  // guarded by mu_
};

// A Drive component whose every request fails at once on this machine: its bases name a loopback
// port where nothing listens, and its connect check refuses any address that is not loopback,
// so nothing is looked up or sent elsewhere.
std::shared_ptr<resolver::GDrive> RefusingGDrive();
// The connect check of Drive components in tests: loopback only.
http::ConnectCheck LoopbackOnlyCheck();

}  // namespace moxel::testing
