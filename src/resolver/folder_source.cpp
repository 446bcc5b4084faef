/*
 * Sorts links by their form into Drive folders, Drive files, folders of file hosts and plain web
 * directories, and lists the folders through a FolderSource. The link rules lean on each other:
 * GDriveFileID rules out what GDriveFolderID accepts, and LooksLikeWebDirURL takes only links that
 * no file host or social site claims. ShippedSource forwards its link questions to these functions
 * and its listings to FileHosts or GDrive, with a user-facing error when the part is absent. The
 * factories at the end decide which parts a source gets.
 */
#include "resolver/folder_source.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/filehosts.h"
#include "resolver/gdrive.h"
#include "resolver/hosts.h"
#include "resolver/link_parts.h"
#include "resolver/mega.h"
#include "resolver/spec.h"
#include "social/site.h"

namespace moxel::resolver {
namespace {

// The cast is needed because isalnum is undefined for negative values, which the bytes of
// non-ASCII text can have where char is signed.
bool IsWordOrDash(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// The percent-decoded path; the raw one when it does not decode, which only loses matches.
std::string DecodedPath(const Url& url) {
  auto decoded = PercentDecodePathSegment(url.path);
  return decoded ? *decoded : url.path;
}

// The first value of a query parameter, form-decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Takes one pair per turn: "a=1&id=X&id=Y" asked for "id" skips the first pair and returns "X".
  // A name that does not decode is skipped, but a value that does not decode ends the search with
  // "".
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = PercentDecodeFormValue(pair.substr(0, eq));
    if (!name || *name != key) continue;
    // "id" without an equals sign counts as present with an empty value, so a later "id=X" is not
    // looked at.
    if (eq == std::string_view::npos) return "";
    auto value = PercentDecodeFormValue(pair.substr(eq + 1));
    return value ? *value : "";
  }
  return "";
}

std::optional<Url> ParseTrimmed(std::string_view link) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool IsGDriveHost(const Url& url) {
  // A port written in the link is part of the host as compared, so it defeats the match.
  if (!url.port.empty()) return false;
  const std::string host = LowerAscii(url.host);
  return host == kGDriveWebHost || host == kGDocsHost || host == kGDriveDownloadHost;
}

// Works with either part missing: the link questions need none, and only the listing that needs
// the absent part fails.
class ShippedSource final : public FolderSource {
 public:
  // `shipped_drive`: an empty Drive part means the process-wide one, made only once a Drive
  // folder is listed.
  explicit ShippedSource(FolderSourceParts parts, bool shipped_drive = false)
      : parts_(std::move(parts)), shipped_drive_(shipped_drive) {}

  std::optional<std::string> GDriveFolderID(std::string_view link) const override {
    // The qualifier selects the free function; the bare name would find this member and call
    // itself without end. The same holds for the three forwarders below.
    return resolver::GDriveFolderID(link);
  }
  std::string GDriveFileURL(std::string_view id) const override {
    return resolver::GDriveFileURL(id);
  }
  bool IsHostFolder(std::string_view link) const override { return resolver::IsHostFolder(link); }
  bool LooksLikeWebDirURL(std::string_view link) const override {
    return resolver::LooksLikeWebDirURL(link);
  }
  Result<GDriveFolder> ListGDriveFolder(const Context& ctx, const std::string& id) override {
    // A local copy, because `parts_` is const: the process-wide Drive is asked for again on each
    // listing and not stored here.
    std::shared_ptr<GDrive> drive = parts_.gdrive;
    if (!drive && shipped_drive_) drive = ShippedGDrive();
    if (!drive) return Fail(std::string(texts::kDriveListagemIndisponivel));
    return drive->ListGDriveFolder(ctx, id);
  }
  Result<WebDir> ListFolder(const Context& ctx, const std::string& link) override {
    if (parts_.hosts) return parts_.hosts->ListFolder(ctx, link);
    // Without hosts nothing can be listed, but a host folder still gets a message naming its
    // service, and other links get the one about servers.
    if (resolver::IsHostFolder(link)) {
      return Fail(fmt::format(texts::kHostListagemIndisponivel, HostKind(link)));
    }
    return Fail(std::string(texts::kServidorListagemIndisponivel));
  }

 private:
  const FolderSourceParts parts_;
  const bool shipped_drive_;
};

}  // namespace

std::optional<std::string> GDriveFolderID(std::string_view link) {
  auto url = ParseTrimmed(link);
  if (!url || !IsGDriveHost(*url)) return std::nullopt;
  const std::string path = DecodedPath(*url);
  constexpr std::string_view kFolders = "/folders/";
  // Tries each "/folders/" in turn, since an early one may be followed by too short a name. In
  // "/folders/short/folders/abcdefghij" the first run has 5 characters and is passed over, and the
  // second has the 10 required.
  for (size_t pos = path.find(kFolders); pos != std::string::npos;
       pos = path.find(kFolders, pos + 1)) {
    const size_t start = pos + kFolders.size();
    size_t end = start;
    while (end < path.size() && IsWordOrDash(path[end])) ++end;
    if (end - start >= 10) return path.substr(start, end - start);
  }
  // The embedded view keeps its identifier in the query, where any value that is not empty is
  // accepted.
  if (path.ends_with("/embeddedfolderview")) {
    std::string id = QueryValue(url->query, "id");
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::optional<std::string> GDriveFileID(std::string_view link) {
  auto url = ParseTrimmed(link);
  if (!url || !IsGDriveHost(*url)) return std::nullopt;
  const std::string path = DecodedPath(*url);
  constexpr std::string_view kFile = "/file/d/";
  for (size_t pos = path.find(kFile); pos != std::string::npos; pos = path.find(kFile, pos + 1)) {
    const size_t start = pos + kFile.size();
    size_t end = start;
    while (end < path.size() && IsWordOrDash(path[end])) ++end;
    // A shorter run does not refuse the link: the loop goes on, and the "id" parameter below may
    // still supply the identifier.
    if (end - start >= 10) return path.substr(start, end - start);
  }
  // /open?id=, /uc?id= and the download host's own links; no length test here.
  if (GDriveFolderID(link)) return std::nullopt;
  // Folder links must be out of the way by now, or "/embeddedfolderview?id=X" would be taken for
  // the file X.
  std::string id = QueryValue(url->query, "id");
  if (!id.empty()) return id;
  return std::nullopt;
}

// The identifier goes in unescaped. GDriveFileID reads it back from this address if it has at
// least 10 letters, digits, underscores or dashes, stopping at the slash before "view".
std::string GDriveFileURL(std::string_view id) {
  return "https://" + std::string(kGDriveWebHost) + "/file/d/" + std::string(id) + "/view";
}

bool IsHostFolder(std::string_view link) {
  const std::string_view kind = HostKind(link);
  if (kind.empty()) return false;
  auto url = ParseTrimmed(link);
  if (!url) return false;
  if (kind == kKindMega) {
    auto mega = parseMegaLink(link);
    // A MEGA folder link that also names one file inside the folder counts as a file, so it is not
    // listed.
    return mega && mega->folder && mega->file_sub.empty();
  }
  if (kind == kKindOnedrive) return onedriveFolderLink(link);
  if (kind == kKindMediafire) return mediafireFolderKey(link).has_value();
  if (kind == kKindPixeldrain) return pixeldrainListID(link).has_value();
  // Known hosts without a folder rule here, Dropbox and gofile among them, end up as no folder.
  return false;
}

// Guesses from the last path element: "/pub", "/pub/" and an empty path look like directories,
// "/pub/a.iso" does not. Any dot counts, so "/v1.2" is refused while "/v1.2/" passes.
bool LooksLikeWebDirURL(std::string_view link) {
  auto url = ParseTrimmed(link);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  // Links of file hosts and social sites have their own handling, and many of their paths have no
  // dot and would pass the test below.
  if (!HostKind(link).empty() || !social::Site(TrimSpace(link)).empty()) return false;
  const std::string& path = url->path;
  if (path.empty() || path.ends_with('/')) return true;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

std::shared_ptr<FolderSource> NewFolderSource(FolderSourceParts parts) {
  return std::make_shared<ShippedSource>(std::move(parts));
}

// Each call makes a new source, but all of them share the process-wide FileHosts and with it the
// OneDrive token cache. The flag delays the making of the Drive part until a Drive folder is
// listed.
std::shared_ptr<FolderSource> ShippedFolderSource() {
  return std::make_shared<ShippedSource>(
      FolderSourceParts{.hosts = ShippedFileHosts(), .gdrive = nullptr}, /*shipped_drive=*/true);
}

// Builds a FileHosts of its own around the given `mega`, so its OneDrive token cache is separate
// from the process-wide one. With no Drive part and no flag, Drive folders get the "not available"
// error.
std::shared_ptr<FolderSource> ShippedFolderSource(std::shared_ptr<Mega> mega) {
  return NewFolderSource(
      {.hosts = std::make_shared<FileHosts>(FileHostOptions{.guard = AddressGuard(),
                                                            .ep = {},
                                                            .limits = {},
                                                            .now = {},
                                                            .mega = MegaLinksOf(std::move(mega)),
                                                            .webdir = {}}),
       .gdrive = nullptr});
}

}  // namespace moxel::resolver
