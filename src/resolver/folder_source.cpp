#include "resolver/folder_source.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "resolver/hosts.h"
#include "resolver/link_parts.h"
#include "resolver/mega.h"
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
  explicit ShippedSource(std::shared_ptr<Mega> mega) : mega_(std::move(mega)) {}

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
  Result<GDriveFolder> ListGDriveFolder(const Context& /*ctx*/,
                                        const std::string& /*id*/) override {
    return Fail("listagem de pastas do Google Drive ainda não disponível nesta versão");
  }
  Result<WebDir> ListFolder(const Context& ctx, const std::string& link) override {
    if (resolver::IsHostFolder(link)) {
      if (HostKind(link) == kKindMega) return mega_->listMega(ctx, link);
      return Fail(std::string(HostKind(link)) +
                  ": listagem de pastas ainda não disponível nesta versão");
    }
    return Fail("listagem de pastas de servidor ainda não disponível nesta versão");
  }

 private:
  std::shared_ptr<Mega> mega_;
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
    return mega && mega->folder && mega->file_sub.empty();
  }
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

std::shared_ptr<FolderSource> ShippedFolderSource() { return ShippedFolderSource(ShippedMega()); }

std::shared_ptr<FolderSource> ShippedFolderSource(std::shared_ptr<Mega> mega) {
  return std::make_shared<ShippedSource>(std::move(mega));
}

}  // namespace moxel::resolver
