// Links of the file-sharing services: the one dispatch from a host kind to its resolver
// (Pixeldrain, Dropbox, MediaFire, OneDrive; MEGA through its own slot; gofile refused), the
// listing of their folders, and the one entry that lists any remote folder link that is not
// Drive or SMB (ListFolder).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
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
#include "resolver/endpoints.h"
#include "resolver/guard.h"
#include "resolver/spec.h"
#include "resolver/webdir.h"

namespace re2 {
class RE2;
}

namespace moxel::resolver {

// Lists one folder link.
using ListFn = std::function<Result<WebDir>(const Context& ctx, const std::string& link)>;

// MEGA's file resolver and folder lister. While empty, MEGA files fail with "site não
// suportado: mega" and MEGA folders with "mega: listagem de pastas ainda não disponível nesta
// versão".
struct MegaLinks {
  std::function<Result<Spec>(const Context& ctx, const std::string& link)> resolve;
  ListFn list;
};

struct FileHostOptions {
  AddressGuard guard;
  ServiceEndpoints ep;
  WalkLimits limits;
  // Empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  MegaLinks mega;
  // Web directories; empty: a WebDirLister with the same guard and limits.
  ListFn webdir;
};

// A MediaFire API answer: the "response" object when one came back, and the error, if any. A
// refusal carries both; a failed fetch only the error.
struct MediafireReply {
  std::optional<Json> response;
  std::optional<Error> error;
};

// One per process in the shipped program (ShippedFileHosts): it holds the OneDrive token
// cache. Every member may run on any number of threads at once.
class FileHosts {
 public:
  explicit FileHosts(FileHostOptions options);
  ~FileHosts();
  FileHosts(const FileHosts&) = delete;
  FileHosts& operator=(const FileHosts&) = delete;

  // A file-host link into a Spec, by its HostKind.
  Result<Spec> Resolve(const Context& ctx, const std::string& link) const;
  // The folder or list of a link that IsHostFolder accepts; any other link fails with
  // kNotWebDir. Listings that could not read everything say where in Skipped; a walk ended by
  // `ctx` fails with the context's error carrying the listing so far (As<WebDir>).
  Result<WebDir> ListHostFolder(const Context& ctx, const std::string& link) const;
  // ListHostFolder for host folders, else the web directory lister.
  Result<WebDir> ListFolder(const Context& ctx, const std::string& link) const;

  // GET through a new guarded client, the body read through an 8 MiB cap and decoded into
  // `target`. A transport failure comes back unchanged; a body that does not decode (a cut one
  // included) gives "resposta inesperada (HTTP %d)". The status is the caller's to judge.
  Result<int> hostGetJSON(const Context& ctx, const std::string& address,
                          const http::Headers& extra, Json& target) const;

  // Pixeldrain.
  Result<Spec> resolvePixeldrain(const Context& ctx, const std::string& link) const;
  Result<WebDir> listPixeldrain(const Context& ctx, const std::string& id) const;
  std::string PixeldrainFileURL(std::string_view id) const;
  // Dropbox.
  Result<std::string> dropboxDownloadURL(std::string_view link) const;
  Result<Spec> resolveDropbox(const Context& ctx, const std::string& link) const;
  // MediaFire.
  MediafireReply mediafireAPI(const Context& ctx, const std::string& method,
                              std::vector<std::pair<std::string, std::string>> params) const;
  Result<Spec> resolveMediafire(const Context& ctx, const std::string& link) const;
  Result<std::string> mediafireDirect(const Context& ctx, const std::string& key) const;
  Result<WebDir> listMediafire(const Context& ctx, const std::string& key) const;
  // OneDrive.
  Result<Spec> resolveOneDrive(const Context& ctx, const std::string& link) const;
  Result<WebDir> listOneDrive(const Context& ctx, const std::string& link) const;

 private:
  struct Walk;
  struct Token {
    std::string value;
    bool fresh = false;  // fetched by this call, not taken from the cache
  };

  http::Client newHostClient() const;
  // One sub-folder of a host walk at `depth` (its parent's): named in Skipped when it lies below
  // the depth limit (setting Truncated when `depth_truncates`) or cannot be read, else walked by
  // `descend`. A value means the parent's walk ends now with that status.
  std::optional<Status> Descend(const Context& ctx, Walk& walk,
                                const std::vector<std::string>& path, int depth,
                                bool depth_truncates, const std::function<Status()>& descend) const;
  std::chrono::steady_clock::time_point Now() const;
  // A download address of MediaFire's download hosts inside `text`, if any.
  std::optional<std::string> FindMediafireDownload(std::string_view text) const;
  Status walkMediafire(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& subfolders, int depth, Walk& walk) const;

  Result<Token> onedriveToken(const Context& ctx) const;
  // One authorised call; a 401 carries kOnedriveRejected.
  Status onedriveGet(const Context& ctx, const std::string& token, const std::string& address,
                     std::string_view thing, Json& target) const;
  // onedriveGet with a token from the cache, again once with a new token when the cached one
  // was refused.
  Status onedriveCall(const Context& ctx, const std::string& address, std::string_view thing,
                      Json& target) const;
  Result<Json> onedriveShare(const Context& ctx, const std::string& share_link) const;
  Status walkOneDrive(const Context& ctx, const std::string& share_link,
                      const std::string& children, int depth,
                      const std::vector<std::string>& subfolders, Walk& walk) const;

  FileHostOptions o_;
  std::unique_ptr<re2::RE2> mediafire_download_;

  mutable std::mutex token_mu_;  // held across the token request, so one request serves all
  mutable std::string token_;    // guarded by token_mu_
  mutable std::chrono::steady_clock::time_point token_expiry_;  // guarded by token_mu_
};

// The name of a Content-Disposition value's "filename" (its extended form first), through
// SafeBase; "" when there is none or the value does not parse.
std::string dispositionName(std::string_view header);
// The first value that is not blank, as given (untrimmed); "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// Link rules; each reads the link's own domain-free parts, so they need no endpoints.
std::optional<std::string> pixeldrainFileID(std::string_view link);
std::optional<std::string> pixeldrainListID(std::string_view link);
std::optional<std::string> mediafireFileKey(std::string_view link);
std::optional<std::string> mediafireFolderKey(std::string_view link);

// A OneDrive link without its fragment, and the drive and item a "#moxel-od=<drive>/<item>"
// fragment names (both empty unless both are valid identifiers).
struct OnedriveParts {
  std::string share;
  std::string drive;
  std::string item;
};
OnedriveParts onedriveSplit(std::string_view link);
// A shared-folder short link ("/f/" on the short-link domain) that names no item.
bool onedriveFolderLink(std::string_view link);

// The process's one FileHosts: the shipped guard and endpoints, made on first use.
std::shared_ptr<FileHosts> ShippedFileHosts();

}  // namespace moxel::resolver
