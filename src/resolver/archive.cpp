/*
 * Turns a link to an item page into a download Spec. The identifier is cut from the link, decoded,
 * checked and escaped again, then used to fetch the item's metadata as JSON. The listed files are
 * filtered and ranked, and the front candidate becomes the direct address. Each step that cannot
 * go on returns a failure at once, so later steps can rely on what the earlier ones checked. A
 * call keeps its working data in locals and shares just the endpoints and the HTTP client set at
 * construction.
 */
#include "resolver/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "fileprofile/fileprofile.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

// Beyond this the metadata is not an item page's: refused rather than read into memory.
constexpr int64_t kMaxMetadata = int64_t{64} << 20;
// Compared with the chain handed to the redirect policy: a hop is refused once that chain already
// holds ten entries.
constexpr int kMaxChain = 10;

// Entries must be lowercase, since EndsWithAny lowers the file name but not the suffix: ".JPG"
// written here would never match.
constexpr std::array<std::string_view, 19> kSkipSuffixes = {
    ".torrent",
    ".xml",
    ".txt",
    ".sqlite",
    ".jpg",
    ".jpeg",
    ".png",
    ".gif",
    ".pdf",
    ".log",
    ".json",
    ".csv",
    ".nfo",
    ".sfv",
    ".md5",
    ".sha1",
    ".sha256",
    ".asc",
    "_archive.torrent",
};

// Affects ranking alone. A file with another suffix can still be chosen, but it sorts after those
// that match here.
constexpr std::array<std::string_view, 31> kRomSuffixes = {
    ".gba", ".gb",  ".gbc", ".nes", ".sfc", ".smc", ".n64", ".z64", ".v64",  ".nds", ".3ds",
    ".cia", ".iso", ".bin", ".cue", ".chd", ".cso", ".gcm", ".rvz", ".wbfs", ".wia", ".gdi",
    ".cdi", ".md",  ".gen", ".smd", ".a26", ".a52", ".a78", ".pbp", ".img",
};

bool EndsWithAny(std::string_view name, auto suffixes) {
  const std::string lowered = LowerAscii(name);
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

// The policy gets no say over where a redirect leads, just over how many there are; a failure
// returned from it ends the request with that text.
http::Client ArchiveClient() {
  http::ClientOptions options;
  options.timeout = 15s;
  options.proxy = http::Proxy::kEnvironment;
  options.redirect_policy =
      [](const std::string&,
         const std::vector<std::string>& chain) -> Result<http::RedirectAction> {
    if (chain.size() >= static_cast<size_t>(kMaxChain)) return Fail("too many redirects");
    return http::RedirectAction::kFollow;
  };
  return http::Client(std::move(options));
}

// Accepts a JSON number or a decimal string, so 700000000 and "700000000" give the same size.
// Negative values become 0, which keeps the size comparison in chooseArchiveFiles meaningful.
int64_t SizeOf(const Json& file) {
  const Json* size = Field(file, "size");
  if (size == nullptr) return 0;
  if (size->is_number_integer()) return std::max<int64_t>(0, size->get<int64_t>());
  if (size->is_number_unsigned()) return static_cast<int64_t>(size->get<uint64_t>());
  if (!size->is_string()) return 0;
  const std::string& text = size->get_ref<const std::string&>();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole string must be digits that fit: "12 MB" stops before the end and an overflowing
  // number sets ec, and both count as 0.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value;
}

std::string Text(const Json& obj, std::string_view name) {
  const Json* field = Field(obj, name);
  return field != nullptr && field->is_string() ? field->get<std::string>() : std::string();
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The name as a "/"-separated path escaped part by part; nullopt when a part is empty, "." or
// "..", so the address can never climb out of the item.
std::optional<std::string> EscapedFilePath(std::string_view name) {
  if (name.empty() || HasControl(name)) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    // On the last part slash is npos, and substr clamps the oversized length to the rest of the
    // name.
    const std::string_view part = name.substr(start, slash - start);
    // A leading, trailing or doubled slash shows up here as an empty part, so "a//b" is refused. A
    // good name such as "dir/My Game #1?.iso" comes out as "dir/My%20Game%20%231%3F.iso".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += PathSegmentEscape(part);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

ArchiveResolver::ArchiveResolver(ServiceEndpoints ep)
    : ep_(std::move(ep)), client_(ArchiveClient()) {}

std::string extractArchiveIdentifier(std::string_view link) {
  const size_t at = LowerAscii(link).find("/details/");
  if (at == std::string::npos) return {};
  // The position was found in the lowered copy but cuts the original, so the identifier keeps its
  // case; this needs LowerAscii to preserve length. 9 is the length of "/details/". In the cuts
  // below, a missing separator gives npos and leaves the text whole.
  std::string_view id = link.substr(at + 9);
  id = id.substr(0, id.find('/'));
  id = id.substr(0, id.find('?'));
  id = id.substr(0, id.find('#'));
  return std::string(id);
}

bool shouldSkipArchiveFile(std::string_view name) {
  if (name.starts_with('_') || name.starts_with('.')) return true;
  return EndsWithAny(name, kSkipSuffixes);
}

bool isROMFile(std::string_view name) { return EndsWithAny(name, kRomSuffixes); }

std::vector<ArchiveCandidate> chooseArchiveFiles(const std::vector<ArchiveFile>& files,
                                                 std::string_view category) {
  std::vector<ArchiveCandidate> out;
  for (const ArchiveFile& file : files) {
    if (shouldSkipArchiveFile(file.Name)) continue;
    // Without a category there are no category rules to apply, so the generic check decides on
    // name and size.
    const bool keep = category.empty() ? fileprofile::ValidGenericArchiveFile(file.Name, file.Size)
                                       : fileprofile::Valid(category, file.Name, file.Size);
    if (!keep) continue;
    out.push_back(
        ArchiveCandidate{.Name = file.Name, .Size = file.Size, .ROM = isROMFile(file.Name)});
  }
  // Stable, so files equal in both keys stay in metadata order. The ROM flag outranks size: a
  // 700000000-byte "game.iso" goes before a 2000000000-byte "big.7z".
  std::stable_sort(out.begin(), out.end(),
                   [](const ArchiveCandidate& a, const ArchiveCandidate& b) {
                     if (a.ROM != b.ROM) return a.ROM;
                     return a.Size > b.Size;
                   });
  return out;
}

Result<Spec> ArchiveResolver::ResolveArchiveDetailsForCategory(const Context& ctx,
                                                               const std::string& link,
                                                               const std::string& category) const {
  const std::string& domain = ep_.archive_domain;
  const std::string raw = extractArchiveIdentifier(link);
  // The identifier becomes one path segment of our own address: decoded first, so an escaped
  // form cannot smuggle a separator or a climb past the escape below.
  auto decoded = PercentDecodePathSegment(raw);
  // The tests look at the decoded text: "%2E%2E" passes as written but decodes to ".." and is
  // refused here.
  if (raw.empty() || !decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
      decoded->find('/') != std::string::npos || HasControl(*decoded)) {
    return Fail(fmt::format("cannot extract {} identifier from: {}", domain, link));
  }
  // The decoded form serves messages and the fallback title; the escaped one goes into both
  // addresses.
  const std::string id = *decoded;
  const std::string escaped_id = PathSegmentEscape(id);

  http::Request request;
  request.url = fmt::format("{}/metadata/{}", ep_.archive_base, escaped_id);
  request.headers.Set("User-Agent", "Mozilla/5.0 quorlin/1.0");
  request.max_body = kMaxMetadata;
  // Going past the cap fails the request, rather than handing ParseJson a body cut in the middle.
  request.overflow = http::Overflow::kFail;
  auto response = client_.Do(ctx, std::move(request));
  if (!response) return FailWrap(response, domain + " metadata");
  if (response->status == 401 || response->status == 403) {
    return Fail(
        fmt::format("{} metadata: authentication required or session cookie expired (HTTP {})",
                    domain, response->status));
  }
  if (response->status < 200 || response->status > 299) {
    return Fail(fmt::format("{} metadata: HTTP {}", domain, response->status));
  }
  auto meta = ParseJson(response->body);
  if (!meta) return FailWrap(meta, "decode " + domain + " metadata");
  if (!meta->is_object()) {
    return Fail(fmt::format("decode {} metadata: not an object", domain));
  }

  std::vector<ArchiveFile> files;
  // A missing or non-array "files" is not an error of its own: the list stays empty and the call
  // ends with "no downloadable file found".
  if (const Json* list = Field(*meta, "files"); list != nullptr && list->is_array()) {
    for (const Json& file : *list) {
      const std::string name = Text(file, "name");
      // A name that could climb out of the item is never wanted.
      if (!EscapedFilePath(name)) continue;
      files.push_back(
          ArchiveFile{.Name = name, .Format = Text(file, "format"), .Size = SizeOf(file)});
    }
  }
  const std::vector<ArchiveCandidate> candidates = chooseArchiveFiles(files, category);
  if (candidates.empty()) {
    return Fail(fmt::format("no downloadable file found in {} item: {}", domain, id));
  }
  const ArchiveCandidate& best = candidates.front();
  std::string title;
  if (const Json* metadata = Field(*meta, "metadata"); metadata != nullptr) {
    title = std::string(TrimSpace(Text(*metadata, "title")));
  }
  Spec spec;
  spec.Kind = std::string(kKindHttp);
  // The dereference cannot meet nullopt: names that EscapedFilePath refuses were dropped before
  // ranking, and candidates carry the names unchanged.
  spec.DirectURL =
      fmt::format("{}/download/{}/{}", ep_.archive_base, escaped_id, *EscapedFilePath(best.Name));
  spec.OriginalURL = link;
  spec.FilenameHint = best.Name;
  // A missing or blank title has been trimmed to "" by now, and the identifier takes its place.
  spec.Title = title.empty() ? id : title;
  return spec;
}

std::shared_ptr<ArchiveResolver> ShippedArchive() {
  // Built on the first call, with initialisation guarded by the language when threads race; later
  // callers share the same client.
  static const std::shared_ptr<ArchiveResolver> archive = std::make_shared<ArchiveResolver>();
  return archive;
}

}  // namespace moxel::resolver
