/*
 * Builds the HTTP handlers that show and change the library's folders. A PUT first goes through
 * BodyField or FolderFromBody, which write the 400 reply themselves, so a handler that gets
 * nothing back must return without writing. The accepted value is then stored, and the three PUTs
 * under /api/pastas answer with State::Destino, read after the change. The picker reads the disk
 * on each request and keeps nothing between calls.
 */
#include "api/folder_endpoints.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/settings_policy.h"
#include "api/volumes.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "biblioteca/biblioteca.h"
#include "config/config.h"
#include "db/db.h"
#include "moxelstation/launcher.h"
#include "pastas/pastas.h"
#include "queue/manager.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadBody = texts::kCorpoInvalido;
constexpr std::string_view kNotAbsolute = "caminho precisa ser completo";
constexpr std::string_view kNotWritable = texts::kPastaSemGravar;
constexpr std::string_view kUnreadable = texts::kPastaNaoAbre;
constexpr size_t kMaxListed = 2000;

// The error_code form makes a missing or unreadable path count as "not a folder" instead of
// throwing. Links are followed, so a link to a folder passes.
bool IsDir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A text field of a JSON object body; nothing (the reply written) when the body is not one.
std::optional<std::string> BodyField(const Request& r, ResponseWriter& w, std::string_view name) {
  // A body that can't be read, isn't JSON or isn't an object leaves `doc` empty, so the three
  // cases share one 400 reply.
  auto body = r.Body();
  std::optional<Json> doc;
  if (body) {
    if (auto parsed = ParseJson(*body); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  if (!doc) {
    WriteError(w, 400, kBadBody);
    return std::nullopt;
  }
  // A field of the wrong type, such as {"path":5}, is an error here and gets the same 400 as a
  // broken body.
  auto value = GetStringOr(*doc, name, "");
  if (!value) {
    WriteError(w, 400, kBadBody);
    return std::nullopt;
  }
  return *value;
}

// The folder of a {"path"} body, cleaned and writable (made when missing).
std::optional<std::string> FolderFromBody(const Request& r, ResponseWriter& w) {
  auto path = BodyField(r, w, "path");
  if (!path) return std::nullopt;
  // Trimming comes first so that a path of blanks is refused as empty. The empty test must stay
  // ahead of front(), which is undefined on an empty string.
  const std::string trimmed(TrimAscii(*path));
  if (trimmed.empty() || trimmed.front() != '/') {
    WriteError(w, 400, kNotAbsolute);
    return std::nullopt;
  }
  // The cleaned form is the one checked, stored and returned: "/x/chosen/" becomes "/x/chosen".
  // DirWritable may create the folder, so it runs only once the path is known to be absolute.
  const std::string clean = CleanPath(trimmed);
  if (!config::DirWritable(clean)) {
    WriteError(w, 400, kNotWritable);
    return std::nullopt;
  }
  return clean;
}

OrderedJson Item(const std::string& nome, const fs::path& path) {
  return OrderedJson{{"nome", nome}, {"path", path.string()}};
}

}  // namespace

// Shared by the handlers through a shared_ptr, so they keep working after the FolderEndpoints
// object is gone. The Handlers behind `h` is only referenced and must outlive them.
struct FolderEndpoints::State {
  const Handlers& h;

  // Roots set in the handlers replace the system's, which lets a test point the shortcuts at a
  // tree of its own.
  VolumeRoots Roots() const { return h.volume_roots ? *h.volume_roots : SystemVolumeRoots(); }

  OrderedJson Destino() const {
    queue::Destinations& dests = h.mgr.Dests();
    OrderedJson reply = {{"raiz", h.cfg.Root()},
                         {"jogos", dests.PastaJogos(queue::CacheUse::kFresh)},
                         {"emuladores", dests.PastaEmuladores(queue::CacheUse::kFresh)},
                         {"idioma", dests.IdiomaPastas()}};
    if (h.cfg.Biblioteca) {
      // The key is left out, not sent empty, when the feature is off or there is no path.
      if (const std::string path = biblioteca::Caminho(); !path.empty()) {
        reply["biblioteca"] = path;
      }
    }
    return reply;
  }

  // The root comes first and a repeated path is dropped, so a root that is also a mounted volume
  // shows once, as "Pasta atual". Paths are compared as text. An empty result is sent as null, not
  // as [].
  OrderedJson Atalhos() const {
    std::vector<std::pair<std::string, fs::path>> candidates;
    candidates.emplace_back("Pasta atual", h.cfg.Root());
    for (auto& volume : Volumes(Roots())) candidates.push_back(std::move(volume));
    OrderedJson out = OrderedJson::array();
    std::set<std::string> seen;
    for (const auto& [label, path] : candidates) {
      if (path.empty() || !seen.insert(path.string()).second || !IsDir(path)) continue;
      out.push_back(Item(label, path));
    }
    return out.empty() ? OrderedJson(nullptr) : out;
  }
};

FolderEndpoints::FolderEndpoints(const Handlers& handlers)
    : state_(std::make_shared<State>(State{.h = handlers})) {}

Handler FolderEndpoints::PutDestino() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto folder = FolderFromBody(r, w);
    if (!folder) return;
    // The database is written before the running config, so a failed write leaves the old root in
    // force in both.
    if (auto st = s->h.db.SetSetting("cloud_drive_root", *folder); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    s->h.cfg.SetRoot(*folder);
    // "root_writable" can be a constant because FolderFromBody has already refused a folder that
    // can't be written.
    WriteJSON(w, 200, OrderedJson{{"root", *folder}, {"root_writable", true}});
  };
}

Handler FolderEndpoints::ListPastas() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    std::string path(TrimAscii(r.QueryValue("path")));
    if (path.empty()) {
      fs::path root = s->h.cfg.Root();
      // Climbs to the nearest folder that exists: with only /data present, /data/x/lib gives
      // /data. The last test stops at "/", which is its own parent; a relative root may climb to
      // an empty path, refused just below.
      while (!root.empty() && !IsDir(root) && root != root.parent_path()) {
        root = root.parent_path();
      }
      path = root.string();
    }
    if (path.empty() || path.front() != '/') return WriteError(w, 400, kNotAbsolute);
    const std::string folder = CleanPath(path);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return WriteError(w, 400, kUnreadable);
    const OrderedJson atalhos = s->Atalhos();

    // The system lists entries in no set order; the first 2000 by byte order are kept.
    std::vector<std::string> names;
    // An error midway ends the loop, and the names read so far are still sent.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.starts_with('.') || name.starts_with('$')) continue;
      // Drops files and links to files; links to folders stay in the list.
      if (!IsDir(it->path())) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxListed) names.resize(kMaxListed);
    // This second sort sets only the display order; the cut has already been made. Being stable,
    // it leaves names that differ only in case in byte order, "Abc" before "abc".
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return LowerAscii(a) < LowerAscii(b);
    });
    OrderedJson pastas = OrderedJson::array();
    for (const std::string& name : names) pastas.push_back(Item(name, fs::path(folder) / name));

    OrderedJson reply = {{"path", folder}};
    // parent_path() of "/" is "/" again, so the key is left out there and its absence marks the
    // top.
    if (folder != "/") reply["parent"] = fs::path(folder).parent_path().string();
    reply["pastas"] = pastas;
    reply["atalhos"] = atalhos;
    WriteJSON(w, 200, reply);
  };
}

Handler FolderEndpoints::GetPastasDestino() const {
  return [s = state_](Request&, ResponseWriter& w) { WriteJSON(w, 200, s->Destino()); };
}

Handler FolderEndpoints::PutPastasIdioma() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto idioma = BodyField(r, w, "idioma");
    if (!idioma) return;
    auto current = s->h.db.GetSetting("pastas_idioma");
    if (!current) return WriteError(w, 500, current.error().Text());
    // The first language chosen wins: folders already carry its names.
    if (!current->found) {
      // What is stored is the form pastas::Idioma returns, not the text sent: "EN-us" is kept as
      // "en".
      if (auto st = s->h.db.SetSetting("pastas_idioma", pastas::Idioma(*idioma)); !st) {
        return WriteError(w, 500, st.error().Text());
      }
      s->h.mgr.Dests().GarantirBiblioteca();
    }
    // A later request for another language also gets 200, and the reply carries the language
    // already in force.
    WriteJSON(w, 200, s->Destino());
  };
}

Handler FolderEndpoints::PutPastaJogos() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto folder = FolderFromBody(r, w);
    if (!folder) return;
    if (auto st = s->h.mgr.Dests().TrocarPastaJogos(*folder); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, s->Destino());
  };
}

Handler FolderEndpoints::PutPastaEmuladores() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto folder = FolderFromBody(r, w);
    if (!folder) return;
    if (auto st = s->h.mgr.Dests().TrocarPastaEmuladores(*folder); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, s->Destino());
  };
}

Handler FolderEndpoints::GetMoxelStation() const {
  return [](Request& r, ResponseWriter& w) {
    WriteJSON(w, 200,
              Json{{"instalado", moxelstation::Instalado()},
                   {"url", moxelstation::URL(r.QueryValue("lang"))}});
  };
}

Handler FolderEndpoints::AbrirMoxelStation() const {
  return [](Request& r, ResponseWriter& w) {
    // Both outcomes are 200; "aberto" tells them apart, and the page's URL is sent only when the
    // launcher did not open.
    if (moxelstation::Abrir()) return WriteJSON(w, 200, Json{{"aberto", true}});
    WriteJSON(w, 200, Json{{"aberto", false}, {"url", moxelstation::URL(r.QueryValue("lang"))}});
  };
}

}  // namespace moxel::api
