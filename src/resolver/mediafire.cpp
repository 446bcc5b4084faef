// MediaFire files and folders: the public API for information and listings, the file's page
// for the direct address.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "base/base64.h"
#include "base/filename.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/filehosts.h"
#include "resolver/host_common.h"
#include "resolver/link_resolver.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

// 4 MiB, 4,194,304 bytes. A longer page is cut here and the address is looked for in the part that
// was kept.
constexpr int64_t kMaxMediafirePage = int64_t{4} << 20;
// Counts the first request for the page too, so at most four redirects are followed.
constexpr int kMaxPageRequests = 5;

// Accepts 8 to 20 lower-case ASCII letters and digits, both ends included. Upper case is refused
// rather than folded, so "ABCD1234" is no key. A key that passes holds nothing that needs
// escaping, which lets the walk put it straight into a file's address.
bool MediafireKeyForm(std::string_view key) {
  if (key.size() < 8 || key.size() > 20) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Compiled on the first call and shared from then on. The one group captures only characters of
// the base64 alphabet, padding included.
const RE2& ScrambledPattern() {
  static const RE2 pattern(R"re(data-scrambled-url="([A-Za-z0-9+/=]+)")re");
  return pattern;
}

// The "<key>" member of "<section>" of an answer, as text.
std::string Member(const Json& response, std::string_view section, std::string_view key) {
  const Json* part = JsonObject(response, section);
  return part == nullptr ? std::string() : JsonText(*part, key);
}

}  // namespace

// In a path such as /file/abcd1234/x.iso the second element alone decides: if it is malformed, the
// query is not tried.
std::optional<std::string> mediafireFileKey(std::string_view link) {
  auto parts = LinkPathElements(link);
  if (!parts) return std::nullopt;
  if (parts->size() >= 2) {
    const std::string& first = (*parts)[0];
    if (first == "file" || first == "view" || first == "download" || first == "file_premium") {
      if (MediafireKeyForm((*parts)[1])) return (*parts)[1];
      return std::nullopt;
    }
  }
  // The short form has no path, as in "/?abcd1234". The whole query must be the key, so one with a
  // further parameter after it is refused.
  if (parts->empty()) {
    auto url = ParseUrl(TrimSpace(link));
    if (url && MediafireKeyForm(url->query)) return url->query;
  }
  return std::nullopt;
}

// The fragment wins over the path: "/folder/abcd1234/x#efgh5678" gives efgh5678. A fragment that
// is not a well-formed key, such as "#Bad", is passed over and the path's abcd1234 is used.
std::optional<std::string> mediafireFolderKey(std::string_view link) {
  auto parts = LinkPathElements(link);
  if (!parts || parts->size() < 2 || (*parts)[0] != "folder") return std::nullopt;
  auto url = ParseUrl(TrimSpace(link));
  if (url && MediafireKeyForm(url->fragment)) return url->fragment;
  if (MediafireKeyForm((*parts)[1])) return (*parts)[1];
  return std::nullopt;
}

// The reply tells two failures apart. An error without a response means the request itself failed;
// an error with a response means the API answered but did not report success. Callers test for the
// response to choose between the error's own text and a "not found" message.
MediafireReply FileHosts::mediafireAPI(
    const Context& ctx, const std::string& method,
    std::vector<std::pair<std::string, std::string>> params) const {
  params.emplace_back("response_format", "json");
  const std::string address = fmt::format("{}/api/1.5/{}.php?{}", o_.ep.mediafire_site, method,
                                          FormEncode(std::move(params)));
  Json answer;
  auto fetched = hostGetJSON(ctx, address, {}, answer);
  if (!fetched)
    return MediafireReply{.response = std::nullopt, .error = Wrap(fetched.error(), "mediafire")};
  // An answer without a "response" object becomes an empty one, which then counts as a refusal
  // because its result is not "Success".
  const Json* response = JsonObject(answer, "response");
  Json body = response != nullptr ? *response : Json::object();
  MediafireReply reply;
  if (JsonText(body, "result") != "Success") {
    reply.error = Error("mediafire: " +
                        firstNonEmpty({JsonText(body, "message"), "o site recusou o pedido"}));
  }
  reply.response = std::move(body);
  return reply;
}

// The match points into the caller's text, so it is copied before returning. Redirect addresses,
// page bodies and decoded attributes all pass through this one pattern.
std::optional<std::string> FileHosts::FindMediafireDownload(std::string_view text) const {
  re2::StringPiece found;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *mediafire_download_,
                         &found)) {
    return std::nullopt;
  }
  return std::string(found.data(), found.size());
}

Result<Spec> FileHosts::resolveMediafire(const Context& ctx, const std::string& link) const {
  // Folder links are turned away first, since they would otherwise fail below as unrecognised.
  // They have to be listed into files before they get here.
  if (mediafireFolderKey(link)) {
    return Fail("mediafire: link de pasta chegou ao resolver sem ser aberto em arquivos");
  }
  auto key = mediafireFileKey(link);
  if (!key) {
    return Fail(fmt::format(texts::kMediafireLinkNaoReconhecido, o_.ep.mediafire_domain));
  }
  MediafireReply info = mediafireAPI(ctx, "file/get_info", {{"quick_key", *key}});
  if (info.error) {
    // With no response the request failed, and that error is passed on. With one, the API refused
    // the key, which is reported as a file not found.
    if (!info.response) return Fail(*info.error);
    return Fail(std::string(texts::kMediafireNaoEncontrado));
  }
  // Checked before privacy, so a file that is both protected and private is reported as having a
  // password. A missing member reads as empty text and triggers neither check.
  if (Member(*info.response, "file_info", "password_protected") == "yes") {
    return Fail(std::string(texts::kMediafireTemSenha));
  }
  if (Member(*info.response, "file_info", "privacy") == "private") {
    return Fail(std::string(texts::kMediafirePrivado));
  }
  auto direct = mediafireDirect(ctx, *key);
  if (!direct) return std::unexpected(direct.error());
  Spec spec;
  spec.Kind = std::string(kKindMediafire);
  spec.DirectURL = *direct;
  spec.OriginalURL = link;
  spec.FilenameHint = SafeBase(Member(*info.response, "file_info", "filename"));
  // The API's name comes first; the last resort is the name in the direct address, where
  // "In%20Body.iso" gives "In Body.iso".
  if (spec.FilenameHint.empty()) spec.FilenameHint = filenameFromURL(*direct);
  return spec;
}

// Gets the direct address without downloading the file. It is tried in three places, in order: the
// redirect that stopped the request, a plain address in the page, and the page's base64 attribute.
Result<std::string> FileHosts::mediafireDirect(const Context& ctx, const std::string& key) const {
  // The leading dot demands a subdomain, so a host that merely ends in the same letters does not
  // match.
  const std::string suffix = "." + ToLower(o_.ep.mediafire_domain);
  auto policy = [suffix](const std::string& next,
                         const std::vector<std::string>& chain) -> Result<http::RedirectAction> {
    auto url = ParseUrl(next);
    const std::string host = url ? ToLower(url->host) : std::string();
    // Stopping here hands back the redirect itself, so its Location can be read below and the
    // file's bytes are never requested.
    if (host.ends_with(suffix) && host.starts_with("download")) {
      return http::RedirectAction::kUseLastResponse;
    }
    // The chain reaches five once the page and four redirects have been requested; the next
    // redirect is then refused.
    if (chain.size() >= static_cast<size_t>(kMaxPageRequests)) {
      return Fail("redirecionamentos demais");
    }
    return http::RedirectAction::kFollow;
  };
  http::Request request;
  request.url = fmt::format("{}/file/{}/file", o_.ep.mediafire_site, PathSegmentEscape(key));
  request.headers.Set("User-Agent", std::string(kBrowserUserAgent));
  request.max_body = kMaxMediafirePage;
  // Together with keep_partial this makes a page that is too long, or breaks off, still usable for
  // the search.
  request.overflow = http::Overflow::kKeepFirst;
  request.keep_partial = true;
  auto response = o_.guard.SafeHTTPClient(30s, std::move(policy)).Do(ctx, std::move(request));
  if (!response) return FailWrap(response, "mediafire");
  if (response->status >= 300 && response->status < 400) {
    const std::string location = response->headers.Get("Location").value_or("");
    if (FindMediafireDownload(location)) return location;
  }
  if (response->status >= 400) return Fail(fmt::format("mediafire: HTTP {}", response->status));
  if (auto found = FindMediafireDownload(response->body)) return *found;
  re2::StringPiece scrambled;
  if (RE2::PartialMatch(response->body, ScrambledPattern(), &scrambled)) {
    auto decoded = DecodeBase64(std::string_view(scrambled.data(), scrambled.size()));
    if (decoded && FindMediafireDownload(*decoded)) return *decoded;
  }
  return Fail(std::string(texts::kMediafireNaoLiberou));
}

// Asks for the folder's name first, which also shows whether the folder exists, then walks it from
// depth 0.
Result<WebDir> FileHosts::listMediafire(const Context& ctx, const std::string& key) const {
  MediafireReply info = mediafireAPI(ctx, "folder/get_info", {{"folder_key", key}});
  if (info.error) {
    if (!info.response) return Fail(*info.error);
    return Fail(std::string(texts::kMediafirePastaNaoEncontrada));
  }
  Walk walk;
  walk.dir = WebDir(
      firstNonEmpty({SafeBase(Member(*info.response, "folder_info", "name")), "MediaFire " + key}));
  Status walked = walkMediafire(ctx, key, {}, 0, walk);
  // Asked before the walk's own status, because an ended walk fails the whole listing even when
  // items were collected.
  if (auto ended = EndedWalk(ctx, walk.dir)) return Fail(*ended);
  if (!walked) {
    // A failure at the root is fatal only if nothing was listed. Otherwise the items stay and the
    // error is recorded against the root folder.
    if (walk.dir.Items.empty()) return std::unexpected(walked.error());
    walk.dir.Skip({}, walked.error().Text());
  }
  return std::move(walk.dir);
}

// Adds a folder's files chunk by chunk, then calls itself through Descend for each sub-folder. All
// levels write into the same walk, so the item limit covers the whole tree and files added before
// a failure remain.
Status FileHosts::walkMediafire(const Context& ctx, const std::string& key,
                                const std::vector<std::string>& subfolders, int depth,
                                Walk& walk) const {
  for (int chunk = 1; chunk <= o_.limits.host_pages; ++chunk) {
    MediafireReply page = mediafireAPI(ctx, "folder/get_content",
                                       {{"folder_key", key},
                                        {"content_type", "files"},
                                        {"chunk", std::to_string(chunk)},
                                        {"order_by", "name"},
                                        {"order_direction", "asc"}});
    if (page.error) return Fail(*page.error);
    const Json* content = JsonObject(*page.response, "folder_content");
    if (content == nullptr) break;
    for (const Json& file : JsonArray(*content, "files")) {
      const std::string quick = JsonText(file, "quickkey");
      if (!MediafireKeyForm(quick)) continue;
      // Tested before adding, so the listing is marked truncated only when a further file exists:
      // with a limit of 50, exactly 50 files leave the mark unset and the 51st sets it.
      if (walk.dir.Items.size() >= o_.limits.items) {
        walk.dir.Truncated = true;
        walk.stop = true;
        return {};
      }
      walk.dir.Add(fmt::format("{}/file/{}/file", o_.ep.mediafire_site, quick),
                   JsonText(file, "filename"), subfolders);
    }
    if (JsonText(*content, "more_chunks") != "yes") break;
    // More remain than the chunk limit lets this walk read.
    if (chunk == o_.limits.host_pages) walk.dir.Truncated = true;
  }

  // Sub-folders are asked for at the depth limit too, only to name them as left out.
  MediafireReply sub =
      mediafireAPI(ctx, "folder/get_content", {{"folder_key", key}, {"content_type", "folders"}});
  if (sub.error) return Fail(*sub.error);
  const Json* content = JsonObject(*sub.response, "folder_content");
  if (content == nullptr) return {};
  for (const Json& folder : JsonArray(*content, "folders")) {
    const std::string folder_key = JsonText(folder, "folderkey");
    if (!MediafireKeyForm(folder_key)) continue;
    std::vector<std::string> path = subfolders;
    path.push_back(JsonText(folder, "name"));
    // The path is this folder's place below the root, its own name last. A value from Descend ends
    // this level at once; without one the next sibling is tried.
    const auto ended = Descend(ctx, walk, path, depth, /*depth_truncates=*/false, [&] {
      return walkMediafire(ctx, folder_key, path, depth + 1, walk);
    });
    if (ended) return *ended;
  }
  return {};
}

}  // namespace moxel::resolver
