#include "resolver/folder_source.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "resolver/gdrive.h"
#include "resolver/hosts.h"
#include "resolver/spec.h"
#include "social/site.h"

namespace moxel::resolver {
namespace {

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
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = PercentDecodeFormValue(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return "";
    auto value = PercentDecodeFormValue(pair.substr(eq + 1));
    return value ? *value : "";
  }
  return "";
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string_view TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The path elements between the outer slashes, decoded; empty for an empty path.
std::vector<std::string> PathElements(const Url& url) {
  const std::string path = DecodedPath(url);
  std::string_view trimmed = TrimSlashes(path);
  if (trimmed.empty()) return {};
  return Split(trimmed, '/');
}

std::optional<Url> ParseTrimmed(std::string_view link) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return std::nullopt;
  return *url;
}

std::string HostWithoutWww(const Url& url) {
  std::string host = LowerAscii(url.host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

bool IsGDriveHost(const Url& url) {
  // A port written in the link is part of the host as compared, so it defeats the match.
  if (!url.port.empty()) return false;
  const std::string host = LowerAscii(url.host);
  return host == kGDriveWebHost || host == kGDocsHost || host == kGDriveDownloadHost;
}

// A MEGA link that names a shared folder as a whole (not one file inside it).
bool MegaFolderLink(const Url& url) {
  const std::string path(TrimSlashes(url.path));
  const std::string& fragment = url.fragment;
  std::string handle;
  std::string key;
  bool folder = false;
  bool file_sub = false;
  if (path.starts_with("file/") || path.starts_with("embed/")) {
    return false;
  } else if (path.starts_with("folder/")) {
    folder = true;
    handle = path.substr(7);
    std::vector<std::string> parts = Split(fragment, '/');
    key = parts.front();
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
      if (parts[i] == "file") file_sub = !parts[i + 1].empty();
    }
  } else if (fragment.starts_with("F!")) {
    folder = true;
    std::vector<std::string> parts = Split(fragment, '!');
    if (parts.size() < 3) return false;
    handle = parts[1];
    key = parts[2];
  } else {
    return false;
  }
  if (const size_t slash = handle.find('/'); slash != std::string::npos) handle.resize(slash);
  return folder && !file_sub && !handle.empty() && !key.empty();
}

bool OneDriveFolderLink(const Url& url) {
  // A folder-file fragment names one item inside the folder: that is a file.
  if (url.fragment.starts_with("moxel-od=")) {
    auto ids = Split(std::string_view(url.fragment).substr(9), '/');
    auto valid = [](std::string_view id) {
      if (id.empty() || id.size() > 128) return false;
      for (char c : id) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '!' && c != '.' && c != '_' &&
            c != '-') {
          return false;
        }
      }
      return true;
    };
    if (ids.size() >= 2) {
      auto drive = PercentDecodePathSegment(ids[0]);
      auto item = PercentDecodePathSegment(ids[1]);
      if (drive && item && valid(*drive) && valid(*item)) return false;
    }
  }
  return HostWithoutWww(url) == "1drv.ms" && url.path.starts_with("/f/");
}

bool MediafireKeyForm(std::string_view key) {
  if (key.size() < 8 || key.size() > 20) return false;
  for (char c : key) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c))))
      return false;
  }
  return true;
}

bool MediafireFolderLink(const Url& url) {
  const std::vector<std::string> parts = PathElements(url);
  if (parts.size() < 2 || parts[0] != "folder") return false;
  return MediafireKeyForm(url.fragment) || MediafireKeyForm(parts[1]);
}

bool PixeldrainListLink(const Url& url) {
  const std::vector<std::string> parts = PathElements(url);
  std::string id;
  if (parts.size() >= 2 && parts[0] == "l") {
    id = parts[1];
  } else if (parts.size() >= 3 && parts[0] == "api" && parts[1] == "list") {
    id = parts[2];
  }
  if (id.size() < 4 || id.size() > 32) return false;
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

class ShippedSource final : public FolderSource {
 public:
  // `shipped_drive`: an empty Drive part means the process-wide one, made only once a Drive
  // folder is listed.
  explicit ShippedSource(FolderSourceParts parts, bool shipped_drive = false)
      : parts_(std::move(parts)), shipped_drive_(shipped_drive) {}

  std::optional<std::string> GDriveFolderID(std::string_view link) const override {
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
    std::shared_ptr<GDrive> drive = parts_.gdrive;
    if (!drive && shipped_drive_) drive = ShippedGDrive();
    if (!drive) return Fail("listagem de pastas do Google Drive ainda não disponível nesta versão");
    return drive->ListGDriveFolder(ctx, id);
  }
  Result<WebDir> ListFolder(const Context& /*ctx*/, const std::string& link) override {
    if (resolver::IsHostFolder(link)) {
      return Fail(std::string(HostKind(link)) +
                  ": listagem de pastas ainda não disponível nesta versão");
    }
    return Fail("listagem de pastas de servidor ainda não disponível nesta versão");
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
  for (size_t pos = path.find(kFolders); pos != std::string::npos;
       pos = path.find(kFolders, pos + 1)) {
    const size_t start = pos + kFolders.size();
    size_t end = start;
    while (end < path.size() && IsWordOrDash(path[end])) ++end;
    if (end - start >= 10) return path.substr(start, end - start);
  }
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
    if (end - start >= 10) return path.substr(start, end - start);
  }
  // /open?id=, /uc?id= and the download host's own links; no length test here.
  if (GDriveFolderID(link)) return std::nullopt;
  std::string id = QueryValue(url->query, "id");
  if (!id.empty()) return id;
  return std::nullopt;
}

std::string GDriveFileURL(std::string_view id) {
  return "https://" + std::string(kGDriveWebHost) + "/file/d/" + std::string(id) + "/view";
}

bool IsHostFolder(std::string_view link) {
  const std::string_view kind = HostKind(link);
  if (kind.empty()) return false;
  auto url = ParseTrimmed(link);
  if (!url) return false;
  if (kind == kKindMega) return MegaFolderLink(*url);
  if (kind == kKindOnedrive) return OneDriveFolderLink(*url);
  if (kind == kKindMediafire) return MediafireFolderLink(*url);
  if (kind == kKindPixeldrain) return PixeldrainListLink(*url);
  return false;
}

bool LooksLikeWebDirURL(std::string_view link) {
  auto url = ParseTrimmed(link);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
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

std::shared_ptr<FolderSource> ShippedFolderSource() {
  return std::make_shared<ShippedSource>(FolderSourceParts{}, /*shipped_drive=*/true);
}

}  // namespace moxel::resolver
