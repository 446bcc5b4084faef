#include "resolver/link_resolver.h"

#include <fmt/format.h>

#include <utility>

#include "base/filename.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/archive.h"
#include "resolver/filehosts.h"
#include "resolver/gdrive.h"
#include "resolver/source_kind.h"
#include "social/extrator.h"
#include "social/site.h"

namespace moxel::resolver {

namespace {

constexpr std::string_view kDriveFolderRefused =
    "google drive: link de pasta chegou ao resolver sem ser aberto em arquivos";

std::unexpected<Error> Unsupported(const std::string& link) {
  return Fail(fmt::format(texts::kSiteNaoSuportado, link));
}

bool IsFileHostKind(std::string_view kind) {
  return kind == kKindMega || kind == kKindGofile || kind == kKindDropbox ||
         kind == kKindOnedrive || kind == kKindMediafire || kind == kKindPixeldrain;
}

// What follows the last "/" once trailing slashes are gone.
std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first value of `key` in a raw query, decoded; "" when it is absent.
std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = PercentDecodeFormValue(pair.substr(0, eq));
    auto value = PercentDecodeFormValue(eq == std::string_view::npos ? std::string_view()
                                                                     : pair.substr(eq + 1));
    if (name && value && *name == key) return std::move(*value);
  }
  return {};
}

// A plain web download. A path ending in "/" names a folder page, not a file, so it suggests no
// name (unlike an SMB folder, whose name is what gets copied). Pages named "download.php" carry
// the real file in their "file" value.
Spec PlainWebSpec(const std::string& link) {
  Spec spec;
  spec.Kind = kKindHttp;
  spec.DirectURL = link;
  spec.OriginalURL = link;
  auto url = ParseUrl(link);
  if (!url) return spec;
  if (!url->path.ends_with('/')) spec.FilenameHint = filenameFromURL(link);
  if (link.find("download.php") != std::string::npos) {
    const std::string file = FirstQueryValue(url->query, "file");
    if (!file.empty()) spec.FilenameHint = std::string(LastElement(file));
  }
  return spec;
}

Spec SmbSpec(const std::string& link) {
  Spec spec;
  spec.Kind = kKindSmb;
  spec.DirectURL = link;
  spec.OriginalURL = link;
  spec.FilenameHint = filenameFromURL(link);
  return spec;
}

// Every name suggested by a remote party may become a file name on disk.
void SanitizeHints(Spec& spec) {
  spec.FilenameHint = SafeBase(spec.FilenameHint);
  for (Spec& extra : spec.Extras) SanitizeHints(extra);
}

}  // namespace

LinkResolver::LinkResolver(LinkResolverOptions options) : options_(std::move(options)) {}

Result<Spec> LinkResolver::ResolveForCategory(const Context& ctx, const std::string& link,
                                              const std::string& category) const {
  const std::string_view kind = DetectSourceKind(link);
  if (Status valid = options_.guard.ValidateURL(link); !valid) {
    return std::unexpected(valid.error());
  }
  auto spec = Dispatch(ctx, kind, link, category);
  if (!spec) return spec;
  // The one exit every resolver shares, so no service can hand back an unsafe name.
  SanitizeHints(*spec);
  return spec;
}

Result<Spec> LinkResolver::Resolve(const Context& ctx, const std::string& link) const {
  return ResolveForCategory(ctx, link, "");
}

Result<Spec> LinkResolver::Dispatch(const Context& ctx, std::string_view kind,
                                    const std::string& link, const std::string& category) const {
  if (kind == kKindSmb) return SmbSpec(link);
  if (kind == kKindMagnet || kind == kKindTorrent) return ResolveMagnet(link);
  if (kind == kKindSocial) return resolveSocial(ctx, link);
  if (kind == kKindGDrive) return ResolveDrive(ctx, link);
  if (IsFileHostKind(kind)) {
    if (!options_.host) return Unsupported(link);
    return options_.host(ctx, link, category);
  }
  if (kind == kKindArchiveDetails) {
    if (!options_.archive) return Unsupported(link);
    return options_.archive(ctx, link, category);
  }
  return PlainWebSpec(link);
}

Result<Spec> LinkResolver::ResolveDrive(const Context& ctx, const std::string& link) const {
  const DriveLinks& drive = options_.gdrive;
  if (drive.file_id) {
    if (std::optional<std::string> id = drive.file_id(link)) {
      if (!drive.resolve_file) return Unsupported(link);
      return drive.resolve_file(ctx, link, *id);
    }
  }
  // Folders are opened into their files before anything is resolved; one arriving here is a
  // caller's mistake, not something to download.
  if (drive.folder_id && drive.folder_id(link)) return Fail(std::string(kDriveFolderRefused));

  auto found = ResolveViaYtDlp(ctx, link, options_.ytdlp);
  if (!found) return std::unexpected(found.error());
  Spec spec;
  spec.Kind = kKindGDrive;
  spec.DirectURL = std::move(found->direct_url);
  spec.OriginalURL = link;
  spec.FilenameHint = std::move(found->filename);
  return spec;
}

LinkResolver ShippedLinkResolver() {
  LinkResolverOptions options;
  // The shipped guard with the system's name lookup, and yt-dlp where the system keeps it.
  options.guard = AddressGuard();
  options.ytdlp = YtDlpSearch();
  // Each service joins here once its resolver exists; an empty slot refuses its links. The file
  // hosts are the process's one FileHosts, which the folder listings share (one OneDrive token
  // cache).
  options.host = [hosts = ShippedFileHosts()](const Context& ctx, const std::string& link,
                                              const std::string& /*category*/) {
    return hosts->Resolve(ctx, link);
  };
  options.archive = [archive = ShippedArchive()](const Context& ctx, const std::string& link,
                                                 const std::string& category) {
    return archive->ResolveArchiveDetailsForCategory(ctx, link, category);
  };
  options.gdrive = DriveLinksOf(ShippedGDrive());
  return LinkResolver(std::move(options));
}

Result<Spec> ResolveMagnet(const std::string& link) {
  const std::string lower = ToLower(link);
  if (!lower.starts_with("magnet:") && !lower.ends_with(".torrent")) {
    return Fail(fmt::format("not a magnet or torrent URL: {}", link));
  }
  Spec spec;
  spec.Kind = kKindTorrent;
  spec.DirectURL = link;
  spec.OriginalURL = link;
  return spec;
}

std::string filenameFromURL(std::string_view link) {
  auto url = ParseUrl(link);
  if (!url) return {};
  std::optional<std::string> path = PercentDecodePathSegment(url->path);
  if (!path) return {};
  const std::string_view last = LastElement(*path);
  if (last == ".") return {};
  return std::string(last);
}

Spec specSocial(const social::Arquivo& item, const std::string& original_url) {
  Spec spec;
  spec.Kind = kKindSocial;
  spec.DirectURL = item.URL;
  spec.OriginalURL = original_url;
  spec.Headers = item.Headers;
  spec.FilenameHint = item.Nome;
  spec.Title = item.Titulo;
  spec.AudioURL = item.AudioURL;
  spec.AudioHeaders = item.AudioHeaders;
  spec.Capa = item.Capa;
  return spec;
}

Result<Spec> resolveSocial(const Context& ctx, const std::string& link) {
  auto post = social::Resolver(ctx, link);
  if (!post) return std::unexpected(post.error());
  const std::vector<social::Arquivo>& items = post->arquivos;
  if (post->indice < 0 || static_cast<size_t>(post->indice) >= items.size()) {
    return Fail(std::string(texts::kCarrosselSemItem));
  }
  Spec spec = specSocial(items[static_cast<size_t>(post->indice)], link);
  // A link that names an item, even item 0 written out, asks for that item alone.
  const social::LinkItem named = social::SemItem(link);
  if (named.n == 0 && named.link == link) {
    for (size_t i = 1; i < items.size(); ++i) {
      spec.Extras.push_back(specSocial(items[i], social::ComItem(link, static_cast<int>(i))));
    }
  }
  return spec;
}

}  // namespace moxel::resolver
