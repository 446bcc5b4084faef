/*
 * Carries the transport and bookkeeping that the fetcher's lookups share. An image streams from
 * the client into a temporary sibling and takes its final name by a rename, so a reader of the
 * target sees the earlier file or the whole new one. JSON answers come back in memory under a size
 * cap, and SaveAsset records a stored image before announcing it. Requests run under the caller's
 * context; the fetcher's own context is only created and cancelled here.
 */
#include "assets/fetcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace fs = std::filesystem;

namespace {

// The temporary sibling of one download, removed unless Keep() ran.
class TempImage {
 public:
  TempImage() = default;
  // A copy would close the same descriptor and unlink the same path a second time.
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const fs::path& target) {
    // Unique per download, so two fetches of one target never write into each other's file.
    path_ =
        target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), RandomHex(6));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      // Saved first, because clearing the path or formatting the message may change errno.
      const int err = errno;
      // With O_EXCL the name may belong to someone else's file, which the destructor must not
      // unlink.
      path_.clear();
      return Fail(ErrnoError(fmt::format("create {}", target.string()), err));
    }
    // Set explicitly because the umask can narrow the mode given to open, but not this one.
    if (::fchmod(fd_, 0644) != 0) return Fail(ErrnoError("fchmod"));
    return {};
  }

  Status Write(std::string_view chunk) {
    // write may take only part of a chunk: if 1000 of 4096 bytes go out, the loop continues with
    // the other 3096.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write"));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status Place(const fs::path& target) {
    // Given up before close, so the destructor cannot close the number again after a failure. The
    // path stays set until the rename succeeds, so a failed step still removes the temporary file.
    const int fd = std::exchange(fd_, -1);
    // close can report a write error that was delayed until now.
    if (::close(fd) != 0) return Fail(ErrnoError("close"));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Fail(ErrnoError(fmt::format("rename to {}", target.string())));
    }
    path_.clear();
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

// The client is built from options_, so options_ must stay declared before client_ in the class.
Fetcher::Fetcher(FetcherOptions options)
    : options_(std::move(options)),
      client_(options_.guard.SafeHTTPClient(options_.limits.timeout)),
      own_ctx_(Context::WithCancel(Context::Background())) {
  if (!options_.service_key) options_.service_key = config::ServiceKey;
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

Fetcher::~Fetcher() { Close(); }

// Work running under a caller's context is not stopped by this.
void Fetcher::Close() const { own_ctx_.Cancel(); }

std::string Fetcher::ServiceKey(std::string_view name) const { return options_.service_key(name); }

// Keys are replaced before the cut, since cutting first could leave part of a key at the end.
std::string Fetcher::QuoteBody(std::string_view body) const {
  std::string text(body);
  for (std::string_view name : {config::kGithubToken, config::kTheGamesDbApiKey}) {
    const std::string secret = ServiceKey(name);
    // An empty search text matches at every position, so the loop below would never end.
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string_view("[redacted]").size())) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return CutUtf8(text, 200);
}

// The HTTP status is left for the caller to check.
Result<http::Response> Fetcher::GetJson(const Context& ctx, std::string url,
                                        http::Headers headers) const {
  http::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.max_body = options_.limits.max_json_bytes;
  request.overflow = http::Overflow::kFail;
  return client_.Do(ctx, std::move(request));
}

Status Fetcher::DownloadFile(const Context& ctx, const std::string& url,
                             const fs::path& target) const {
  TempImage temp;
  if (Status created = temp.Create(target); !created) return created;
  const int64_t cap = options_.limits.max_image_bytes;
  int64_t received = 0;
  http::Request request;
  request.url = url;
  request.sink = [&](std::string_view chunk) -> Status {
    // Counted before writing: with a cap of 4096, byte 4096 is accepted and a chunk that passes it
    // is refused whole.
    received += static_cast<int64_t>(chunk.size());
    if (received > cap) return Fail(fmt::format("image larger than {} bytes", cap));
    return temp.Write(chunk);
  };
  auto response = client_.Do(ctx, std::move(request));
  if (!response) return Fail(response.error());
  // Other success codes fail too, such as 206, whose body is only a part. Returning here drops the
  // temporary file.
  if (response->status != 200) return Fail(fmt::format("download status: {}", response->status));
  return temp.Place(target);
}

Status Fetcher::SaveAsset(int64_t id, std::string_view source, const fs::path& path, db::DB& db,
                          EventChannel* events, double score) const {
  db::RomAsset asset;
  asset.DownloadID = id;
  asset.AssetType = "boxart";
  asset.Source = std::string(source);
  asset.Path = path.string();
  asset.MatchScore = score;
  // A failed insert returns before the event, so listeners hear only of recorded images.
  if (Status added = db.AddRomAsset(asset); !added) return FailWrap(added, "save asset");
  if (events != nullptr) {
    // Never waits: a full channel loses the record, as every writer of the feed does.
    (void)events->TryPush(Event{
        .type = "asset_ready",
        .download_id = id,
        .data = Json{{"asset_type", "boxart"}, {"path", path.string()}, {"score", score}},
    });
  }
  return {};
}

std::shared_ptr<Fetcher> NewFetcher(fs::path cache_dir) {
  FetcherOptions options;
  options.cache_dir = std::move(cache_dir);
  return std::make_shared<Fetcher>(std::move(options));
}

}  // namespace moxel::assets
