#include "api/fontes.h"

#include <cerrno>

#include "api/api.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"
#include "sources/listar.h"

namespace moxel::api {
namespace {

std::string HostOf(const std::string& link) {
  auto url = ParseUrl(link);
  if (!url || url->host.empty()) return link;
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (!url->port.empty()) host += ":" + url->port;
  return host;
}

}  // namespace

std::filesystem::path FontesPath(const config::Config& cfg) {
  return std::filesystem::path(cfg.ConfigDir) / "fontes.json";
}

Result<std::vector<Fonte>> ReadFontes(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (const ErrnoCode* code = As<ErrnoCode>(text.error()); code && code->value == ENOENT) {
      return std::vector<Fonte>{};
    }
    return Fail(text.error());
  }
  return ParseFontes(*text);
}

Result<std::vector<Fonte>> ParseFontes(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("fontes.json: not an object");
  std::vector<Fonte> out;
  const Json* list = Field(*doc, "fontes");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail("fontes.json: \"fontes\" is not a list");
  for (const Json& entry : *list) {
    if (!entry.is_object()) return Fail("fontes.json: an entry is not an object");
    auto nome = GetStringOr(entry, "nome", "");
    auto url = GetStringOr(entry, "url", "");
    if (!nome) return Fail(nome.error());
    if (!url) return Fail(url.error());
    if (TrimAscii(*url).empty()) continue;
    Fonte f{.Nome = std::move(*nome), .URL = std::move(*url)};
    if (TrimAscii(f.Nome).empty()) f.Nome = HostOf(f.URL);
    out.push_back(std::move(f));
  }
  return out;
}

void LigarMinhasFontes(const Handlers& handlers, const Context& app_ctx,
                       sources::MinhasFontesOptions options) {
  const config::Config& cfg = handlers.cfg;
  std::string cache_file;
  if (!cfg.CacheDir.empty()) {
    cache_file = (std::filesystem::path(cfg.CacheDir) / "minhas-fontes.json").string();
  }
  sources::FontesProvider provider = [path = FontesPath(cfg)] {
    std::vector<sources::FonteLink> links;
    auto list = ReadFontes(path);
    if (!list) return links;
    for (Fonte& f : *list) links.push_back({.Nome = std::move(f.Nome), .URL = std::move(f.URL)});
    return links;
  };
  // The manager's own lister when the handlers bring none: the searcher is closed at shutdown,
  // before the manager goes.
  std::shared_ptr<resolver::FolderSource> owned_folders = handlers.folders;
  resolver::FolderSource* folders = owned_folders ? owned_folders.get() : &handlers.mgr.Folders();
  std::shared_ptr<smbfs::Layer> smb = handlers.smb ? handlers.smb : smbfs::AbsentLayer();
  sources::ListarFn listar = [owned_folders, folders, smb](const Context& ctx,
                                                           const std::string& link) {
    return sources::ListarFonte(ctx, link, *smb, *folders);
  };
  sources::SetMinhasFontes(std::move(provider), std::move(cache_file), std::move(listar),
                           std::move(options));
  sources::AquecerMinhasFontes(app_ctx);
}

}  // namespace moxel::api
