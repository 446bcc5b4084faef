/*
 * Keeps the user's list of sources in fontes.json, serves and replaces it over HTTP, and feeds it
 * to the search. Reading goes from ReadFontes through ParseFontes to DecodeFontes and skips
 * entries without a link. Saving goes through DecodeFontes and the stricter ValidateFontes, then
 * an atomic write. The search gets a provider that reads the file again on each call, so a saved
 * list needs no further hand-over. The setup handlers report and record whether the first
 * configuration is done.
 */
#include "api/fontes.h"

#include <cerrno>
#include <mutex>

#include "api/api.h"
#include "api/reply.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"
#include "sources/consoles.h"
#include "sources/listar.h"

namespace moxel::api {
namespace {

// Gives back the whole link when it has no readable host, so a source named from a non-blank link
// never ends up without a name.
std::string HostOf(const std::string& link) {
  auto url = ParseUrl(link);
  if (!url || url->host.empty()) return link;
  return HostAndPort(*url);
}

}  // namespace

std::filesystem::path FontesPath(const config::Config& cfg) {
  return std::filesystem::path(cfg.ConfigDir) / "fontes.json";
}

Result<std::vector<Fonte>> ReadFontes(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    // Only a missing file means "no sources yet". Other read errors are passed on, so an
    // unreadable list isn't mistaken for an empty one.
    if (const ErrnoCode* code = As<ErrnoCode>(text.error()); code && code->value == ENOENT) {
      return std::vector<Fonte>{};
    }
    return Fail(text.error());
  }
  return ParseFontes(*text);
}

// Checks only the shape and keeps blank fields as they are. One malformed entry fails the whole
// text, while a missing or null "fontes" is an empty list.
Result<std::vector<Fonte>> DecodeFontes(std::string_view text) {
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
    out.push_back({.Nome = std::move(*nome), .URL = std::move(*url)});
  }
  return out;
}

// Does not check that links are valid, so an entry edited by hand into the file is still listed.
// Only blank links are dropped.
Result<std::vector<Fonte>> ParseFontes(std::string_view text) {
  auto decoded = DecodeFontes(text);
  if (!decoded) return Fail(decoded.error());
  std::vector<Fonte> out;
  for (Fonte& f : *decoded) {
    if (TrimAscii(f.URL).empty()) continue;
    if (TrimAscii(f.Nome).empty()) f.Nome = HostOf(f.URL);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Fonte>> ValidateFontes(const std::vector<Fonte>& list,
                                          const SmbNormalizer& normalize) {
  // The limit counts the entries as sent, including blank ones that the loop would skip.
  if (list.size() > kMaxFontes) return Fail(std::string(texts::kMaximoFontes));
  std::vector<Fonte> out;
  for (const Fonte& entry : list) {
    std::string link(TrimAscii(entry.URL));
    if (link.empty()) continue;
    // SMB addresses are normalized first because the URL and scheme checks below run on the
    // result. If that fails, the message quotes the address as it was typed.
    if (smbfs::LooksSMB(link)) {
      auto normal = normalize(link);
      if (!normal) return Fail(std::string(texts::kLinkInvalidoPrefixo) + ": " + link);
      link = std::move(*normal);
    }
    auto url = ParseUrl(link);
    // The first bad link refuses the whole list, so a list is never saved in part.
    if (!url || url->host.empty() ||
        (url->scheme != "http" && url->scheme != "https" && url->scheme != "smb")) {
      return Fail(std::string(texts::kLinkInvalidoPrefixo) + ": " + link);
    }
    std::string nome(TrimAscii(entry.Nome));
    if (nome.empty()) nome = url->host;
    out.push_back({.Nome = CutUtf8(nome, kMaxFonteNome), .URL = std::move(link)});
  }
  return out;
}

// An empty list gives {"fontes":[]}, never null. The same shape goes to the file and to the
// client, and DecodeFontes reads it back.
Json FontesJson(const std::vector<Fonte>& list) {
  Json items = Json::array();
  for (const Fonte& f : list) items.push_back(Json{{"nome", f.Nome}, {"url", f.URL}});
  return Json{{"fontes", std::move(items)}};
}

void LigarMinhasFontes(const Handlers& handlers, const Context& app_ctx,
                       sources::MinhasFontesOptions options) {
  const config::Config& cfg = handlers.cfg;
  std::string cache_file;
  if (!cfg.CacheDir.empty()) {
    cache_file = (std::filesystem::path(cfg.CacheDir) / "minhas-fontes.json").string();
  }
  // Holds its own copy of the path, so it doesn't depend on `cfg` staying alive. A list that can't
  // be read counts as no sources, since the provider has no way to report an error.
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
  // `owned_folders` is not used in the body; capturing it keeps the lister behind the raw
  // `folders` pointer alive when the handlers supplied one.
  sources::ListarFn listar = [owned_folders, folders, smb](const Context& ctx,
                                                           const std::string& link) {
    return sources::ListarFonte(ctx, link, *smb, *folders);
  };
  sources::SetMinhasFontes(std::move(provider), std::move(cache_file), std::move(listar),
                           std::move(options));
  // Comes last, once the provider, cache file and lister have been set.
  sources::AquecerMinhasFontes(app_ctx);
}

// Shared by the handlers and kept alive by them. The Handlers is only referenced and must outlive
// them.
struct FontesEndpoints::State {
  const Handlers& h;
  Context app_ctx;
  // One replacement of the list file at a time.
  std::mutex write_mu;

  // Never null: without a layer in the handlers, calls go to the absent one, so callers need no
  // check.
  smbfs::Layer& Smb() const { return h.smb ? *h.smb : *absent; }
  std::shared_ptr<smbfs::Layer> absent = smbfs::AbsentLayer();
};

FontesEndpoints::FontesEndpoints(const Handlers& handlers, const Context& app_ctx)
    : state_(std::make_shared<State>(handlers, app_ctx)) {}

Handler FontesEndpoints::ListFontes() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto list = ReadFontes(FontesPath(s->h.cfg));
    if (!list) {
      return WriteError(w, 500, std::string(texts::kNaoLeuFontes) + ": " + list.error().Text());
    }
    WriteJSON(w, 200, FontesJson(*list));
  };
}

Handler FontesEndpoints::PutFontes() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto body = r.Body();
    if (!body) return WriteError(w, 400, texts::kCorpoInvalido);
    auto submitted = DecodeFontes(*body);
    // The decoder's messages speak of fontes.json, so the client gets the general bad-body text
    // instead.
    if (!submitted) return WriteError(w, 400, texts::kCorpoInvalido);
    smbfs::Layer& smb = s->Smb();
    auto list = ValidateFontes(*submitted,
                               [&smb](std::string_view address) { return smb.Normalize(address); });
    if (!list) return WriteError(w, 400, list.error().Text());
    const std::filesystem::path path = FontesPath(s->h.cfg);
    {
      // Readers take no lock: the file is replaced atomically, so they see either the old list or
      // the new one.
      const std::lock_guard lock(s->write_mu);
      if (Status made = MakeDirs(path.parent_path(), 0755); !made) {
        return WriteError(w, 500, made.error().Text());
      }
      if (Status written = WriteFileAtomic(path, FontesJson(*list).dump(2)); !written) {
        return WriteError(w, 500, written.error().Text());
      }
    }
    // Uses the application's context, since this work must not be tied to the request that is
    // about to end.
    sources::AquecerMinhasFontes(s->app_ctx);
    // Sends back the checked list, so the client sees trimmed links and filled-in names.
    WriteJSON(w, 200, FontesJson(*list));
  };
}

Handler FontesEndpoints::GetSetup() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto flag = s->h.db.GetSetting("setup_done");
    bool done = flag && flag->found && flag->value == "1";
    if (!done) {
      // Without the flag, a single download on record also counts as setup done, so asking for one
      // row is enough. A failed query counts as not done.
      auto rows = s->h.db.ListDownloads("", 1, 0);
      done = rows && !rows->empty();
    }
    const std::string root = s->h.cfg.Root();
    auto list = ReadFontes(FontesPath(s->h.cfg));
    OrderedJson reply = OrderedJson::object();
    reply["done"] = done;
    reply["root"] = root;
    reply["root_writable"] = config::DirWritable(root);
    // An unreadable list shows as 0 here, where ListFontes answers 500, so the setup page still
    // gets its other fields.
    reply["fontes"] = list ? static_cast<int64_t>(list->size()) : 0;
    reply["platform"] = "linux";
    reply["catalog"] = sources::CatalogBuilt();
    WriteJSON(w, 200, reply);
  };
}

Handler FontesEndpoints::ConcluirSetup() const {
  return [s = state_](Request&, ResponseWriter& w) {
    if (auto st = s->h.db.SetSetting("setup_done", "1"); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, Json{{"done", true}});
  };
}

}  // namespace moxel::api
