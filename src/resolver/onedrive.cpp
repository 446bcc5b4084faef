// OneDrive share links and shared folders, read anonymously through the shares API.
#include <fmt/format.h>

#include <cctype>

#include "base/base64.h"
#include "base/filename.h"
#include "base/http/redact.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/filehosts.h"
#include "resolver/host_common.h"
#include "resolver/hosts.h"

namespace moxel::resolver {
namespace {

constexpr int64_t kMaxTokenAnswer = int64_t{1} << 20;
// Marks the links that listing makes for single files: the share link, then "#moxel-od=", the
// drive id, "/" and the item id. onedriveSplit reads them back, so a changed prefix turns links
// already handed out into plain folder shares, which resolveOneDrive refuses.
constexpr std::string_view kFragmentPrefix = "moxel-od=";
constexpr std::string_view kShareSelect =
    "?$select=id,name,size,file,folder,parentReference,@content.downloadUrl";
constexpr std::string_view kItemSelect = "?$select=id,name,size,file,folder,@content.downloadUrl";
// No download URL is requested here, since a listed file is resolved later through its own link.
// parentReference has to stay: its driveId is half of that link.
constexpr std::string_view kChildrenSelect =
    "?$top=200&$select=id,name,size,file,folder,parentReference";

// A refused token: the caller may try once more with a new one.
inline constexpr ErrorKind kOnedriveRejected{"onedrive token rejected"};

// Accepts 1 to 128 letters, digits, '!', '.', '_' or '-'. A '/' is refused, which keeps the
// drive/item pair in the fragment unambiguous. The cast matters because isalnum is undefined for
// negative char values.
bool OnedriveIDForm(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '!' && c != '.' && c != '_' &&
        c != '-') {
      return false;
    }
  }
  return true;
}

std::string NotPublic() { return std::string(texts::kOnedriveNaoPublico); }

// The presence of a non-null "folder" decides, whatever it holds, so an empty object still means a
// folder.
bool IsFolder(const Json& item) {
  const Json* folder = Field(item, "folder");
  return folder != nullptr && !folder->is_null();
}

// The shares API takes the sharing link itself, base64url-encoded after "u!", as the id. The
// fragment must be cut off beforehand, or the id would encode a different link.
std::string ShareID(std::string_view share_link) { return "u!" + EncodeBase64Url(share_link); }

std::string ItemPath(std::string_view api, std::string_view drive, std::string_view item) {
  return fmt::format("{}/drives/{}/items/{}", api, PathSegmentEscape(drive),
                     PathSegmentEscape(item));
}

}  // namespace

OnedriveParts onedriveSplit(std::string_view link) {
  OnedriveParts parts;
  const std::string_view trimmed = TrimSpace(link);
  if (!ParseUrl(trimmed)) {
    parts.share = std::string(link);
    return parts;
  }
  const size_t hash = trimmed.find('#');
  // Without a '#', hash is npos and substr takes the whole trimmed link.
  parts.share = std::string(trimmed.substr(0, hash));
  if (hash == std::string_view::npos) return parts;
  const std::string_view fragment = trimmed.substr(hash + 1);
  if (!fragment.starts_with(kFragmentPrefix)) return parts;
  const std::string_view ids = fragment.substr(kFragmentPrefix.size());
  // The split comes before percent-decoding, so an encoded slash cannot move the boundary. Further
  // slashes stay in the item: "d1/i/x" gives item "i/x", which the form check refuses, leaving
  // both ids empty.
  const size_t slash = ids.find('/');
  if (slash == std::string_view::npos) return parts;
  auto drive = PercentDecodePathSegment(ids.substr(0, slash));
  auto item = PercentDecodePathSegment(ids.substr(slash + 1));
  if (drive && item && OnedriveIDForm(*drive) && OnedriveIDForm(*item)) {
    parts.drive = std::move(*drive);
    parts.item = std::move(*item);
  }
  return parts;
}

bool onedriveFolderLink(std::string_view link) {
  if (!onedriveSplit(link).item.empty()) return false;
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return false;
  std::string host = ToLower(url->host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host == kOnedriveShortDomain && url->path.starts_with("/f/");
}

Result<FileHosts::Token> FileHosts::onedriveToken(const Context& ctx) const {
  // Held across the HTTP request on purpose: callers arriving together wait here, then find the
  // token the first one stored instead of requesting their own.
  std::lock_guard lock(token_mu_);
  // fresh = false tells onedriveCall that a refusal may be down to the token's age, so a second
  // try is worthwhile.
  if (!token_.empty() && Now() < token_expiry_) return Token{.value = token_, .fresh = false};
  http::Request request;
  request.method = "POST";
  request.url = o_.ep.onedrive_token + "/v1.0/token";
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent", std::string(kBrowserUserAgent));
  request.body = DumpJson(Json{{"appId", o_.ep.onedrive_app_id}});
  request.max_body = kMaxTokenAnswer;
  request.overflow = http::Overflow::kKeepFirst;
  auto response = newHostClient().Do(ctx, std::move(request));
  if (!response) return std::unexpected(response.error());
  auto answer = ParseJson(response->body);
  const std::string token = answer ? JsonText(*answer, "token") : std::string();
  // The token's presence decides, not the status: an HTTP 200 with an empty token fails here too,
  // and the cached values stay untouched.
  if (token.empty()) {
    return Fail(fmt::format(texts::kTokenAnonimoRecusado, response->status));
  }
  token_ = token;
  token_expiry_ = Now() + o_.limits.token_lifetime;
  return Token{.value = token, .fresh = true};
}

// Makes one request with the given token. target is written on success alone, so a failed call
// leaves the caller's value as it was.
Status FileHosts::onedriveGet(const Context& ctx, const std::string& token,
                              const std::string& address, std::string_view thing,
                              Json& target) const {
  Json raw;
  const http::Headers extra = {{"Authorization", "Badger " + token}, {"Prefer", "autoredeem"}};
  auto status = hostGetJSON(ctx, address, extra, raw);
  if (!status) return FailWrap(status, "onedrive");
  // Tested before the error body, because a 401 that also carries an "error" object would
  // otherwise become an ordinary failure and onedriveCall would not renew the token.
  if (*status == 401) return Fail(kOnedriveRejected, NotPublic());
  if (const Json* error = JsonObject(raw, "error")) {
    if (JsonText(*error, "code") == "itemNotFound" || *status == 404) {
      return Fail(fmt::format(texts::kOnedriveNaoEncontrado, thing));
    }
    if (*status == 403) return Fail(NotPublic());
    return Fail("onedrive: " +
                firstNonEmpty({JsonText(*error, "message"), JsonText(*error, "code")}));
  }
  target = std::move(raw);
  return {};
}

// Tries at most twice. A refused cached token is dropped and the loop fetches another; a refusal
// of a token just issued is returned at once, since a newer one would fare no better. Other errors
// return without a retry.
Status FileHosts::onedriveCall(const Context& ctx, const std::string& address,
                               std::string_view thing, Json& target) const {
  for (int attempt = 0;; ++attempt) {
    auto token = onedriveToken(ctx);
    if (!token) return FailWrap(token, "onedrive");
    Status got = onedriveGet(ctx, token->value, address, thing, target);
    if (got || !IsKind(got.error(), kOnedriveRejected)) return got;
    {
      // A refused token must not serve anyone else for the rest of its lifetime.
      std::lock_guard lock(token_mu_);
      // Compared first because another thread may have stored a new token since this one was
      // handed out, and clearing that would force a needless request.
      if (token_ == token->value) token_.clear();
    }
    if (token->fresh || attempt > 0) return got;
  }
}

Result<Json> FileHosts::onedriveShare(const Context& ctx, const std::string& share_link) const {
  Json item;
  const std::string address = fmt::format("{}/shares/{}/driveitem{}", o_.ep.onedrive_api,
                                          ShareID(share_link), kShareSelect);
  if (Status got = onedriveCall(ctx, address, "arquivo", item); !got) {
    return std::unexpected(got.error());
  }
  return item;
}

Result<Spec> FileHosts::resolveOneDrive(const Context& ctx, const std::string& link) const {
  const OnedriveParts parts = onedriveSplit(link);
  auto shared = onedriveShare(ctx, parts.share);
  if (!shared) return std::unexpected(shared.error());
  Json item = std::move(*shared);
  // A listed file takes two calls: the share itself, then the item, whose answer replaces the
  // first. If the share fails, the item is not asked for.
  if (!parts.item.empty()) {
    const std::string address =
        ItemPath(o_.ep.onedrive_api, parts.drive, parts.item) + std::string(kItemSelect);
    if (Status got = onedriveCall(ctx, address, "arquivo da pasta", item); !got) {
      return std::unexpected(got.error());
    }
  }
  // Runs after the replacement above, so a file inside a folder share passes while the bare folder
  // link is refused.
  if (IsFolder(item)) {
    return Fail(fmt::format(texts::kOnedriveEPasta, o_.ep.onedrive_short));
  }
  const std::string download = JsonText(item, "@content.downloadUrl");
  if (download.empty()) return Fail(std::string(texts::kOnedriveNaoLiberou));
  Spec spec;
  spec.Kind = std::string(kKindOnedrive);
  spec.DirectURL = download;
  spec.OriginalURL = link;
  spec.FilenameHint = SafeBase(JsonText(item, "name"));
  return spec;
}

Result<WebDir> FileHosts::listOneDrive(const Context& ctx, const std::string& link) const {
  const std::string share = onedriveSplit(link).share;
  auto shared = onedriveShare(ctx, share);
  if (!shared) return std::unexpected(shared.error());
  Walk walk;
  walk.dir = WebDir(firstNonEmpty({SafeBase(JsonText(*shared, "name")), "OneDrive"}));
  if (!IsFolder(*shared)) {
    // A share of a single file becomes a one-entry listing that carries the share link without a
    // fragment, which resolveOneDrive accepts as it is.
    walk.dir.Add(share, JsonText(*shared, "name"), {});
    return std::move(walk.dir);
  }
  const std::string children =
      fmt::format("{}/shares/{}/driveitem/children", o_.ep.onedrive_api, ShareID(share));
  Status walked = walkOneDrive(ctx, share, children, 0, {}, walk);
  if (auto ended = EndedWalk(ctx, walk.dir)) return Fail(*ended);
  if (!walked) {
    // An error counts as failure when nothing was listed. Otherwise the files found so far are
    // returned and the error is recorded as a skipped entry.
    if (walk.dir.Items.empty()) return std::unexpected(walked.error());
    walk.dir.Skip({}, walked.error().Text());
  }
  return std::move(walk.dir);
}

// Reads the pages of one folder, adding files as they come and setting subfolders aside, then
// recurses into those. A level's files therefore precede deeper ones. share_link stays the same at
// every depth, because each file's link is built on the original share.
Status FileHosts::walkOneDrive(const Context& ctx, const std::string& share_link,
                               const std::string& children, int depth,
                               const std::vector<std::string>& subfolders, Walk& walk) const {
  struct Sub {
    std::string drive, id, name;
  };
  std::vector<Sub> folders;
  std::string page_address = children + std::string(kChildrenSelect);
  for (int page = 1; !page_address.empty(); ++page) {
    // page starts at 1, so a limit of 3 reads three pages and sets the flag when a fourth address
    // is waiting. Subfolders already collected are still visited.
    if (page > o_.limits.host_pages) {
      // More remain than the page limit lets this walk read.
      walk.dir.Truncated = true;
      break;
    }
    Json answer;
    if (Status got = onedriveCall(ctx, page_address, "pasta", answer); !got) return got;
    for (const Json& entry : JsonArray(answer, "value")) {
      const std::string id = JsonText(entry, "id");
      const Json* parent = JsonObject(entry, "parentReference");
      const std::string drive = parent != nullptr ? JsonText(*parent, "driveId") : std::string();
      // Ids outside the accepted form are dropped, as onedriveSplit would refuse the link built
      // from them.
      if (!OnedriveIDForm(id) || !OnedriveIDForm(drive)) continue;
      if (IsFolder(entry)) {
        folders.push_back(Sub{drive, id, JsonText(entry, "name")});
        continue;
      }
      // Checked before adding, so the listing does not grow past the limit. Reaching it is
      // reported through the two flags and not as an error, which keeps the files already found.
      if (walk.dir.Items.size() >= o_.limits.items) {
        walk.dir.Truncated = true;
        walk.stop = true;
        return {};
      }
      walk.dir.Add(fmt::format("{}#{}{}/{}", share_link, kFragmentPrefix, PathSegmentEscape(drive),
                               PathSegmentEscape(id)),
                   JsonText(entry, "name"), subfolders);
    }
    const std::string next = JsonText(answer, "@odata.nextLink");
    page_address.clear();
    if (next.empty()) break;
    // The added "/" makes the match end at a path boundary: a host whose name merely begins with
    // the API address does not pass.
    if (next.starts_with(o_.ep.onedrive_api + "/")) {
      page_address = next;
    } else {
      // Following it would send the token elsewhere.
      walk.dir.Skip(subfolders,
                    fmt::format(texts::kProximaPaginaForaOnedrive, http::RedactURL(next)));
    }
  }

  for (const Sub& sub : folders) {
    std::vector<std::string> path = subfolders;
    path.push_back(sub.name);
    const auto ended = Descend(ctx, walk, path, depth, /*depth_truncates=*/true, [&] {
      return walkOneDrive(ctx, share_link,
                          ItemPath(o_.ep.onedrive_api, sub.drive, sub.id) + "/children", depth + 1,
                          path, walk);
    });
    if (ended) return *ended;
  }
  return {};
}

}  // namespace moxel::resolver
