// Google Drive: shared file links resolved into a download, shared folders listed with all their
// subfolders (through the embedded folder view, or through the Drive API when a key is saved),
// and the pieces of one folder level that the Drive browser reuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "resolver/folder_source.h"
#include "resolver/gdrive_types.h"
#include "resolver/link_resolver.h"
#include "resolver/spec.h"

namespace moxel::resolver {

// Where requests go. The shipped values are the service's; only tests point them elsewhere.
// Links handed to users and the texts matched in pages always name the real hosts.
struct GDriveEndpoints {
  std::string web = "https://drive.google.com";
  std::string download = "https://drive.usercontent.google.com";
  std::string api = "https://www.googleapis.com/drive/v3";
};

struct GDriveListLimits {
  int depth = 6;      // folder levels below the root that are listed
  int files = 20000;  // items of one listing
  int gate = 6;       // folder fetches in flight in one recursive listing
  std::chrono::seconds cache{15 * 60};
  int page = 30;          // page size of every API listing request
  int first_slices = 24;  // creation-time slices of a fast listing
  int slots = 12;         // slice queries in flight
  int budget = 600;       // slice queries per listing
  int split_parts = 8;    // most parts a slice with more pages splits into
  std::vector<std::chrono::milliseconds> folder_waits{std::chrono::seconds(2),
                                                      std::chrono::seconds(4)};
  std::vector<std::chrono::milliseconds> slice_waits{std::chrono::seconds(1),
                                                     std::chrono::seconds(2)};
};

struct GDriveOptions {
  GDriveEndpoints endpoints;
  GDriveListLimits limits;
  std::chrono::milliseconds timeout{30'000};                   // probe, API and folder page
  std::chrono::milliseconds embed_timeout{120'000};            // embedded folder view
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  // A wait between attempts; false when the context ended first. Empty: ctx.WaitFor.
  std::function<bool(const Context&, std::chrono::milliseconds)> sleep;
  // The saved service key of a name. Empty: config::ServiceKey.
  std::function<std::string(std::string_view)> service_key;
  // Sees every connection of both clients; empty when shipped (the hosts are fixed).
  http::ConnectCheck connect_check;
};

// Called with each batch of entries new to a fast listing, under the listing's lock.
using GDriveProgress = std::function<void(const std::vector<gdriveEntry>&)>;

// Thread-safe: any member may run from many callers at once.
class GDrive {
 public:
  explicit GDrive(GDriveOptions options = {});
  ~GDrive();
  GDrive(const GDrive&) = delete;
  GDrive& operator=(const GDrive&) = delete;

  // One byte of the file is asked for, so Drive's warning, quota and sign-in pages are refused
  // here and never become a download.
  Result<Spec> ResolveGDriveFile(const Context& ctx, const std::string& link,
                                 const std::string& id);
  // The saved key, trimmed; "" when none. Read on every call.
  std::string GDriveAPIKey() const;
  // The whole tree below the folder, from the 15-minute cache when it holds it.
  Result<GDriveFolder> ListGDriveFolder(const Context& ctx, const std::string& id);

  // One GET of the Drive API decoded as JSON, with the service's statuses mapped to errors.
  Result<Json> gdriveAPIGet(const Context& ctx, const std::string& url);
  // The folder's metadata; fails when the id names something other than a folder.
  Result<gdriveAPIFile> fetchGDriveFolderMeta(const Context& ctx, const std::string& id,
                                              const std::string& key);
  Result<gdriveLevel> fetchGDriveFolderAPI(const Context& ctx, const std::string& id,
                                           const std::string& key);
  Result<gdriveLevel> fetchGDriveFolderEmbed(const Context& ctx, const std::string& id);
  // The API with a key, else the embedded view.
  Result<gdriveLevel> fetchGDriveFolder(const Context& ctx, const std::string& id);
  Result<gdriveLevel> fetchGDriveFolderRetry(const Context& ctx, const std::string& id);
  // One level through the API, its creation-time range read in parallel slices.
  // An error alone when nothing usable was read.
  Result<gdriveFastListing> listGDriveAPIFast(const Context& ctx, const std::string& id,
                                              const std::string& key,
                                              const GDriveProgress& progress = {});
  // Drive's own folder page: the first entries of a level, with sizes. On kGDrivePageNoList the
  // page's name is the error's gdriveLevel payload.
  Result<gdriveLevel> fetchGDriveFolderPage(const Context& ctx, const std::string& id);

  const GDriveOptions& Options() const { return options_; }
  // Cache keys held now, for tests.
  std::vector<std::string> CacheKeysForTest() const;

  struct FastListing;  // the state of one fast listing

 private:
  struct Cached {
    std::chrono::system_clock::time_point at;
    std::shared_ptr<const GDriveFolder> folder;
  };

  std::chrono::system_clock::time_point Now() const;
  bool Sleep(const Context& ctx, std::chrono::milliseconds d) const;
  Result<gdriveFastPageResp> FastQuery(const Context& ctx, const std::string& key,
                                       const std::string& q, std::string_view order,
                                       const std::string& token);
  Result<gdriveFastPageResp> FastQueryRetry(const Context& ctx, const std::string& key,
                                            const std::string& q, const std::string& token);
  Status FastSerial(const Context& ctx, FastListing& listing, const std::string& key,
                    const std::string& q, std::string token);
  void RunSlice(const Context& ctx, FastListing& listing, gdriveSlice slice);
  void StoreCached(const std::string& key, std::shared_ptr<const GDriveFolder> folder);

  GDriveOptions options_;
  http::Client client_;
  http::Client embed_client_;
  mutable std::mutex cache_mu_;
  std::map<std::string, Cached> cache_;  // guarded by cache_mu_
};

// The process-wide Drive component with the shipped endpoints and limits, made on first use.
std::shared_ptr<GDrive> ShippedGDrive();
// The resolver slot for Drive links, bound to this component.
DriveLinks DriveLinksOf(std::shared_ptr<GDrive> gdrive);

// The download address of a file: "<download base>/download?id=<id>&export=download&confirm=t".
std::string gdriveDirectURL(std::string_view download_base, std::string_view id);

}  // namespace moxel::resolver
