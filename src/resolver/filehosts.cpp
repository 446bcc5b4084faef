/*
 * Sends a file-host link to the code for its service, chosen by HostKind, and gets back either a
 * download Spec (Resolve) or a listing (ListHostFolder). ListFolder stands above the latter and
 * passes links that are no host folder to the web directory lister, which the constructor supplies
 * when the options bring none. The service code shares the helpers here: hostGetJSON for requests,
 * the Json readers for missing or mistyped fields, and Descend and EndedWalk for walks through
 * sub-folders. A walk carries its listing in a Walk, so a failing sub-folder or an ended context
 * does not lose what was already read.
 */
#include "resolver/filehosts.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "base/filename.h"
#include "base/http/media_type.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/folder_source.h"
#include "resolver/host_common.h"
#include "resolver/hosts.h"
#include "resolver/mega.h"
#include "resolver/webdir_list.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

// 8 MiB, or 8,388,608 bytes; hostGetJSON refuses a longer body instead of parsing its beginning.
constexpr int64_t kMaxHostJson = int64_t{8} << 20;

constexpr std::string_view kGofileRefused = texts::kGofileSoNoSite;

}  // namespace

// Decodes before it splits, so an escaped slash separates too: "/a%2Fb/c/" gives a, b, c. Slashes
// at both ends are dropped, but a double one inside leaves an empty element, and a bare host gives
// an empty list rather than nullopt.
std::optional<std::vector<std::string>> LinkPathElements(std::string_view link) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return std::nullopt;
  auto decoded = PercentDecodePathSegment(url->path);
  // The view borrows from `decoded` or `url`, so both must live until the pieces are copied into
  // `out`.
  std::string_view path = decoded ? *decoded : url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // On the last element `slash` is npos; the count is then far too large and substr stops at the
    // end of the path.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string JsonText(const Json& obj, std::string_view name) {
  const Json* field = Field(obj, name);
  if (field == nullptr || !field->is_string()) return {};
  return field->get<std::string>();
}

const Json* JsonObject(const Json& obj, std::string_view name) {
  const Json* field = Field(obj, name);
  return field != nullptr && field->is_object() ? field : nullptr;
}

// A missing or mistyped field gives the static empty array, so callers can loop over the result
// without a check and the reference stays valid.
const Json& JsonArray(const Json& obj, std::string_view name) {
  static const Json kEmpty = Json::array();
  const Json* field = Field(obj, name);
  return field != nullptr && field->is_array() ? *field : kEmpty;
}

// No value means the context is still live and the walk may go on. The error keeps the context's
// own kind, so callers can still tell a cancellation from a service failure.
std::optional<Error> EndedWalk(const Context& ctx, const WebDir& dir) {
  Status alive = ctx.Err();
  if (alive) return std::nullopt;
  return Error::WithPayload(dir, alive.error().Text(), alive.error().Kind());
}

FileHosts::FileHosts(FileHostOptions options) : o_(std::move(options)) {
  if (!o_.webdir) {
    auto lister = std::make_shared<WebDirLister>(o_.guard, o_.limits);
    // The lambda shares ownership of the lister, which therefore lives as long as the stored
    // function.
    o_.webdir = [lister](const Context& ctx, const std::string& link) {
      return lister->ListWebDir(ctx, link);
    };
  }
  // The domain is quoted so that its dots match only dots. The one group captures the whole
  // address, which ends before a quote, white space or angle bracket.
  mediafire_download_ = std::make_unique<RE2>(
      "(https://download[0-9]+\\." + RE2::QuoteMeta(o_.ep.mediafire_domain) + "/[^\"'\\s<>]+)");
}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
FileHosts::~FileHosts() = default;

http::Client FileHosts::newHostClient() const { return o_.guard.SafeHTTPClient(30s); }

std::chrono::steady_clock::time_point FileHosts::Now() const {
  return o_.now ? o_.now() : std::chrono::steady_clock::now();
}

Result<Spec> FileHosts::Resolve(const Context& ctx, const std::string& link) const {
  const std::string_view kind = HostKind(link);
  // With an empty slot a MEGA link falls through to the last line, which names its kind as not
  // supported.
  if (kind == kKindMega && o_.mega.resolve) return o_.mega.resolve(ctx, link);
  if (kind == kKindGofile) return Fail(std::string(kGofileRefused));
  if (kind == kKindDropbox) return resolveDropbox(ctx, link);
  if (kind == kKindOnedrive) return resolveOneDrive(ctx, link);
  if (kind == kKindMediafire) return resolveMediafire(ctx, link);
  if (kind == kKindPixeldrain) return resolvePixeldrain(ctx, link);
  return Fail(fmt::format(texts::kSiteNaoSuportado, kind));
}

std::optional<Status> FileHosts::Descend(const Context& ctx, Walk& walk,
                                         const std::vector<std::string>& path, int depth,
                                         bool depth_truncates,
                                         const std::function<Status()>& descend) const {
  // With a limit of 3, a parent at depth 2 is still descended from, and one at depth 3 only gets
  // the sub-folder named in Skipped.
  if (depth >= o_.limits.host_depth) {
    if (depth_truncates) walk.dir.Truncated = true;
    walk.dir.Skip(path, fmt::format(texts::kNiveisAbaixo, o_.limits.host_depth));
    return std::nullopt;
  }
  Status walked = descend();
  // An ended context ends the whole walk; a sub-folder's own failure loses only its files.
  if (!ctx.Err()) return walked;
  if (!walked) {
    walk.dir.Skip(path, walked.error().Text());
    return std::nullopt;
  }
  // A stopped walk ends with success, so the parent returns at once and keeps the files listed so
  // far.
  if (walk.stop) return Status();
  return std::nullopt;
}

Result<WebDir> FileHosts::ListHostFolder(const Context& ctx, const std::string& link) const {
  if (!IsHostFolder(link)) return Fail(Error(kNotWebDir, std::string(kNotWebDirText)));
  const std::string_view kind = HostKind(link);
  if (kind == kKindMega) {
    if (o_.mega.list) return o_.mega.list(ctx, link);
    return Fail(std::string(texts::kMegaListagemIndisponivel));
  }
  if (kind == kKindOnedrive) return listOneDrive(ctx, link);
  if (kind == kKindMediafire) {
    if (auto key = mediafireFolderKey(link)) return listMediafire(ctx, *key);
  }
  if (kind == kKindPixeldrain) {
    if (auto id = pixeldrainListID(link)) return listPixeldrain(ctx, *id);
  }
  return Fail(Error(kNotWebDir, std::string(kNotWebDirText)));
}

Result<WebDir> FileHosts::ListFolder(const Context& ctx, const std::string& link) const {
  if (IsHostFolder(link)) return ListHostFolder(ctx, link);
  return o_.webdir(ctx, link);
}

Result<int> FileHosts::hostGetJSON(const Context& ctx, const std::string& address,
                                   const http::Headers& extra, Json& target) const {
  http::Request request;
  request.url = address;
  request.headers.Set("User-Agent", std::string(kBrowserUserAgent));
  for (const auto& [name, value] : extra) request.headers.Set(name, value);
  request.max_body = kMaxHostJson;
  // An oversized body comes back as a response marked truncated, not as an error, so the message
  // below can still give the HTTP status.
  request.overflow = http::Overflow::kKeepFirst;
  auto response = newHostClient().Do(ctx, std::move(request));
  if (!response) return std::unexpected(response.error());
  auto decoded = response->truncated ? Result<Json>(Fail("cut")) : ParseJson(response->body);
  if (!decoded) return Fail(fmt::format("resposta inesperada (HTTP {})", response->status));
  // Written only on success; after a failure the caller's `target` is unchanged.
  target = std::move(*decoded);
  return response->status;
}

std::string dispositionName(std::string_view header) {
  if (TrimSpace(header).empty()) return {};
  const http::MediaType disposition = http::ParseMediaType(header);
  if (disposition.malformed) return {};
  std::string name = disposition.Param("filename*");
  if (name.empty()) name = disposition.Param("filename");
  // SafeBase removes directories the server put in the name: "../../x.iso" becomes "x.iso".
  return SafeBase(name);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (!TrimSpace(value).empty()) return std::string(value);
  }
  return {};
}

std::shared_ptr<FileHosts> ShippedFileHosts() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static const std::shared_ptr<FileHosts> hosts =
      std::make_shared<FileHosts>(FileHostOptions{.guard = AddressGuard(),
                                                  .ep = {},
                                                  .limits = {},
                                                  .now = {},
                                                  .mega = MegaLinksOf(ShippedMega()),
                                                  .webdir = {}});
  return hosts;
}

}  // namespace moxel::resolver
