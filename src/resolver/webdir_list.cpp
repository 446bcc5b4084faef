/*
 * Turns a web server's index page into a flat list of files by walking its folders breadth first
 * from one link. ListWebDir takes the place where the first page landed as the root, then works
 * through a queue: fetchIndex gets a page, LooksLikeIndex tests it, hrefs pulls out the links and
 * looksLikeFile picks the files. Links that lead outside the root are dropped. The redirect policy
 * reads the root from a shared string, which must be filled before a sub-folder is fetched.
 * WebDirFiles reads a single page without crawling.
 */
#include "resolver/webdir_list.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/http/media_type.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/folder_source.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxIndexPage = int64_t{8} << 20;
constexpr std::string_view kUserAgent = "Mozilla/5.0 MoxelDownloader";

constexpr std::string_view kLeftTheTree = texts::kPastaRedirecionouParaFora;

Error NotWebDir() { return Error(kNotWebDir, std::string(kNotWebDirText)); }

// Compiled once, on first use. The value may hold neither quotes nor "#", so a link with a
// fragment does not match at all rather than being cut at the "#".
const RE2& HrefPattern() {
  static const RE2 pattern(R"re((?i)href\s*=\s*["']([^"'#]+)["'])re");
  return pattern;
}

// The raw element when it does not decode, as the listing keeps names it cannot read.
std::string UnescapeOrRaw(std::string_view element) {
  auto decoded = PercentDecodePathSegment(element);
  return decoded ? *decoded : std::string(element);
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The address without its query and fragment.
std::string WithoutQuery(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

// Whether a resolved path could step out of its folder once a server or the disk decodes it:
// a segment that is "." or ".." only in escaped form, or that hides a separator.
bool HasClimbingSegment(std::string_view path) {
  // Splits first and decodes each segment after, so an escaped separator shows up inside its
  // segment: "a%2Fb" becomes "a/b" and "%2e%2e" becomes "..", and both are refused.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view raw = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::string segment = UnescapeOrRaw(raw);
    if (segment == "." || segment == ".." || segment.find_first_of("/\\") != std::string::npos) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The parts of an address that Inside compares; the scheme is not among them.
struct Place {
  std::string host;
  std::string port;
  std::string path;
};

std::optional<Place> PlaceOf(std::string_view address) {
  auto url = ParseUrl(address);
  if (!url) return std::nullopt;
  return Place{.host = url->host, .port = url->port, .path = url->path};
}

// Inside the listed tree: the root's host and port, and a path under the root's.
bool Inside(const Place& place, const Place& root) {
  // The prefix test needs a root path that ends in "/": with "/roms" the sibling "/roms2/x.iso"
  // would pass, with "/roms/" it does not.
  return place.host == root.host && place.port == root.port && place.path.starts_with(root.path);
}

// One queue entry. The root enters with its page already fetched; sub-folders are fetched when
// their turn comes.
struct Page {
  std::string address;
  std::optional<IndexPage> fetched;
  // Folder names below the listed folder.
  std::vector<std::string> subfolders;
  int depth = 0;
};

}  // namespace

WebDirLister::WebDirLister(AddressGuard guard, WalkLimits limits)
    : guard_(std::move(guard)), limits_(limits) {}

http::Client WebDirLister::newWebDirClient(std::shared_ptr<const std::string> root) const {
  // The safe client's own rules, plus: a sub-folder that redirects out of the listed tree is
  // not followed there at all.
  auto policy = [root = std::move(root)](
                    const std::string& next,
                    const std::vector<std::string>& chain) -> Result<http::RedirectAction> {
    if (chain.size() >= static_cast<size_t>(http::kMaxRequestsPerChain)) {
      return Fail(std::string(texts::kRedirecionamentosDemais));
    }
    auto url = ParseUrl(next);
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
      return Fail(std::string(texts::kRedirecionamentoEsquema));
    }
    // Empty while the first page is fetched, so the caller's link may redirect to another folder
    // or host. ListWebDir fills the shared string afterwards, and from then on each redirect is
    // held to the tree.
    if (!root->empty()) {
      auto place = PlaceOf(WithoutQuery(next));
      auto top = PlaceOf(*root);
      if (!place || !top || !Inside(*place, *top)) return Fail(std::string(kLeftTheTree));
    }
    return http::RedirectAction::kFollow;
  };
  return guard_.SafeHTTPClient(30s, std::move(policy));
}

Result<IndexPage> WebDirLister::fetchIndex(const Context& ctx, const http::Client& client,
                                           const std::string& address) const {
  http::Request request;
  request.url = address;
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.max_body = kMaxIndexPage;
  // An oversized page still yields the links in its first 8 MiB; the truncated flag carries the
  // cut on to the listing.
  request.overflow = http::Overflow::kKeepFirst;
  auto response = client.Do(ctx, std::move(request));
  if (!response) return std::unexpected(response.error());
  // Tested before the media type, so an error page in another format reports its status and not
  // kNotWebDir.
  if (response->status >= 400) return Fail(fmt::format(texts::kPastaRespondeu, response->status));
  const std::string type =
      http::ParseMediaType(response->headers.Get("Content-Type").value_or("")).type;
  if (!type.empty() && type != "text/html") return Fail(NotWebDir());
  return IndexPage{.body = std::move(response->body),
                   .final_url = std::move(response->final_url),
                   .truncated = response->truncated};
}

Result<WebDir> WebDirLister::ListWebDir(const Context& ctx, const std::string& link) const {
  if (Status valid = guard_.ValidateURL(link); !valid) return std::unexpected(valid.error());
  auto root_for_redirects = std::make_shared<std::string>();
  const http::Client client = newWebDirClient(root_for_redirects);
  auto first = fetchIndex(ctx, client, link);
  if (!first) return std::unexpected(first.error());
  if (!LooksLikeIndex(first->body)) return Fail(NotWebDir());

  // Taken from where the first page landed: a link to "/roms" that redirects to "/roms/" gets
  // "/roms/" as its root.
  std::string root_address = WithoutQuery(first->final_url);
  auto root = PlaceOf(root_address);
  if (!root) return Fail(NotWebDir());
  // Inside relies on the closing slash. The path and the address text change together, because one
  // is compared and the other seeds the queue, the visited set and the redirect policy.
  if (!root->path.ends_with('/')) {
    root->path += '/';
    root_address += '/';
  }

  *root_for_redirects = root_address;
  WebDir dir(dirName(root_address));
  std::deque<Page> queue;
  queue.push_back(Page{.address = root_address, .fetched = std::move(*first)});
  std::unordered_set<std::string> visited = {root_address};
  std::unordered_set<std::string> seen_files;
  // The root page is already fetched and counts towards web_pages.
  int fetched_pages = 1;

  auto ended = [&dir](const Error& err) {
    return Fail(Error::WithPayload(dir, err.Text(), err.Kind()));
  };

  while (!queue.empty()) {
    Page page = std::move(queue.front());
    queue.pop_front();
    if (Status alive = ctx.Err(); !alive) return ended(alive.error());
    if (!page.fetched) {
      // Once the page limit is reached, the rest of the queue drains through here without a fetch.
      // Those folders are not named in Skipped; Truncated stands for them.
      if (fetched_pages >= limits_.web_pages) {
        dir.Truncated = true;
        continue;
      }
      ++fetched_pages;
      auto got = fetchIndex(ctx, client, page.address);
      if (!got) {
        // A fetch that failed because the context ended must end the walk with the partial
        // listing, not be booked as an unreadable folder.
        if (Status alive = ctx.Err(); !alive) return ended(alive.error());
        // A page that is no listing is simply not a folder; anything else lost its files.
        if (!IsKind(got.error(), kNotWebDir)) dir.Skip(page.subfolders, got.error().Text());
        continue;
      }
      // A folder that redirects elsewhere would otherwise pull in files from outside the tree.
      auto landed = PlaceOf(WithoutQuery(got->final_url));
      if (!landed || !Inside(*landed, *root)) {
        dir.Skip(page.subfolders, std::string(kLeftTheTree));
        continue;
      }
      page.fetched = std::move(*got);
    }
    if (page.fetched->truncated) dir.Truncated = true;
    // A sub-page without an index marker is passed over and leaves no Skipped entry.
    if (!LooksLikeIndex(page.fetched->body)) continue;

    // Links are read against where the page really is, which differs after a redirect.
    const std::string& base = page.fetched->final_url;
    const std::string own_path = PlaceOf(WithoutQuery(base)).value_or(Place{}).path;
    for (const std::string& target : hrefs(page.fetched->body)) {
      auto resolved = ResolveReference(base, target);
      if (!resolved) continue;
      // Dropping the query first makes "x.iso" and "x.iso?v=1" one file, and one folder of its
      // column-sorted variants.
      std::string address = WithoutQuery(*resolved);
      auto place = PlaceOf(address);
      if (!place || !Inside(*place, *root) || HasClimbingSegment(place->path)) continue;
      if (!place->path.ends_with('/')) {
        const std::string name = UnescapeOrRaw(LastElement(place->path));
        // Pages are read breadth first, so a file linked from several folders keeps the path of
        // the first page that named it.
        if (!looksLikeFile(name) || seen_files.contains(address)) continue;
        seen_files.insert(address);
        dir.Add(address, name, page.subfolders);
        if (dir.Items.size() >= limits_.items) {
          dir.Truncated = true;
          return dir;
        }
        continue;
      }
      // After a redirect the page's own path can differ from the queued address in visited, so a
      // link to itself needs its own test. Visited is filled when a folder is found, not when it
      // is fetched, so two pages cannot queue it twice.
      if (place->path == own_path || visited.contains(address)) continue;
      visited.insert(address);
      std::vector<std::string> subfolders = page.subfolders;
      subfolders.push_back(dirName(address));
      // The root has depth 0, so with a limit of 8 a page at depth 8 still has its files listed,
      // while the folders it links to are only named in Skipped.
      if (page.depth + 1 > limits_.web_depth) {
        dir.Skip(subfolders, fmt::format(texts::kNiveisAbaixo, limits_.web_depth));
        continue;
      }
      queue.push_back(
          Page{.address = address, .subfolders = std::move(subfolders), .depth = page.depth + 1});
    }
  }
  return dir;
}

bool LooksLikeIndex(std::string_view body) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "index of",     "directory listing", "parent directory", "to parent directory",
      "href=\"../\"", "href='../'",
  };
  const std::string lowered = LowerAscii(body);
  for (std::string_view marker : kMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> hrefs(std::string_view body) {
  std::vector<std::string> out;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece value;
  while (RE2::FindAndConsume(&input, HrefPattern(), &value)) {
    const std::string_view trimmed = TrimSpace(std::string_view(value.data(), value.size()));
    if (trimmed.empty() || trimmed.front() == '?') continue;
    // Eleven characters are the length of "javascript:", the longer prefix, so the rest of the
    // link need not be lowered.
    const std::string lowered = LowerAscii(trimmed.substr(0, 11));
    if (lowered.starts_with("javascript:") || lowered.starts_with("mailto:")) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

bool looksLikeFile(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // From the last dot on, dot included: "game.tar.gz" gives ".gz". "x.1234567" just fits the limit
  // of 8, "x.12345678" does not.
  const std::string_view raw = name.substr(dot);
  // The last dot may belong to a folder: "v1.2/readme" gives ".2/readme", which is no extension.
  if (raw.find('/') != std::string_view::npos) return false;
  if (raw.empty() || raw.size() > 8) return false;
  static constexpr std::array<std::string_view, 9> kPages = {
      ".js", ".asp", ".css", ".htm", ".ico", ".jsp", ".php", ".aspx", ".html",
  };
  const std::string ext = LowerAscii(raw);
  for (std::string_view page : kPages) {
    if (ext == page) return false;
  }
  return true;
}

std::vector<std::string> WebDirFiles(std::string_view body) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& target : hrefs(body)) {
    if (target.ends_with('/')) continue;
    // The query goes before the last element is taken, so "sub/c.nes?x=1" gives "c.nes". Names are
    // compared, not addresses, so equal names in two folders count once.
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    std::string name = UnescapeOrRaw(LastElement(path));
    if (!looksLikeFile(name) || seen.contains(name)) continue;
    seen.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

std::string dirName(std::string_view address) {
  auto url = ParseUrl(address);
  if (!url) return {};
  std::string_view path = url->path;
  // "/pub/Disc%201/" loses its slash and gives "Disc 1"; "/" becomes empty and gives the host.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return url->host;
  return UnescapeOrRaw(LastElement(path));
}

}  // namespace moxel::resolver
