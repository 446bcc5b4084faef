/*
 * Reads and rewrites one JSON file whose path is worked out from the environment on each call; no
 * document is cached in between. Changes go through atualizar, which holds the mutex while it
 * parses the file, lets a callback edit the document and has gravar replace the file. The
 * callbacks edit the raw JSON and not an Indice, because Ler keeps only the fields it knows and
 * writing those back would lose the rest. Ler takes no lock and relies on the file being replaced
 * in one step.
 */
#include "biblioteca/biblioteca.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "biblioteca/biblioteca_internal.h"

namespace moxel::biblioteca {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNossaChave = "moxel-downloader";

// Serialises every read-modify-write of the index in this process.
std::mutex& IndexMutex() {
  static std::mutex mu;
  return mu;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string TextField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unexpected<Error> SemPasta() {
  return Fail(kSemPastaConfiguracao, kSemPastaConfiguracao.name);
}

}  // namespace

std::string pastaSistema() {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return {};
    config = (std::filesystem::path(home) / ".config").string();
  } else if (config.front() != '/') {
    // A relative XDG_CONFIG_HOME means no folder at all: HOME is not tried, and the index cannot
    // land under whatever the working directory happens to be.
    return {};
  }
  return (std::filesystem::path(config) / "tarvex").string();
}

std::string Caminho() {
  if (std::string exact = Env("TARVEX_BIBLIOTECA"); !exact.empty()) return exact;
  std::string dir = pastaSistema();
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / "biblioteca.json").string();
}

bool Existe() {
  std::string path = Caminho();
  struct stat st {};
  // stat follows symlinks, so a dangling one counts as absent, and so does a path that cannot be
  // examined for another reason.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string agora() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, since dividing a negative offset would give negative parts:
  // -34200 seconds becomes 570 minutes and prints as -09:30.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

Result<Json> ler() {
  std::string path = Caminho();
  if (path.empty()) return SemPasta();
  auto bytes = ReadFile(path);
  if (!bytes) {
    const ErrnoCode* code = As<ErrnoCode>(bytes.error());
    if (code != nullptr && code->value == ENOENT) {
      // The errno and its text are kept, and the kind is attached so that atualizar can tell a
      // missing file, which it may create, from one it must leave alone.
      return Fail(Error::WithPayload(*code, bytes.error().Text(), &kNaoExiste));
    }
    return Fail(bytes.error());
  }
  Json doc;
  try {
    doc = Json::parse(*bytes);
  } catch (const Json::exception& e) {
    return Fail(fmt::format(texts::kBibliotecaJsonInvalido, path, e.what()));
  }
  if (!doc.is_object() && !doc.is_null()) {
    return Fail(fmt::format(texts::kBibliotecaNaoObjeto, path));
  }
  return doc;
}

Result<Indice> Ler() {
  auto doc = ler();
  if (!doc) return Fail(doc.error());
  Indice out;
  if (doc->is_null()) return out;
  out.Jogos = TextField(*doc, "jogos");
  out.Emuladores = TextField(*doc, "emuladores");
  out.Quem = TextField(*doc, "quem");
  if (auto apps = doc->find("apps"); apps != doc->end() && apps->is_object()) {
    for (const auto& [key, entry] : apps->items()) {
      // Entries of another type are left out of the result but stay in the file, since writes do
      // not pass through Indice.
      if (!entry.is_object()) continue;
      out.Apps[key] = App{.Versao = TextField(entry, "versao"),
                          .Exe = TextField(entry, "exe"),
                          .Visto = TextField(entry, "visto")};
    }
  }
  return out;
}

Status gravar(const Json& doc) {
  std::string path = Caminho();
  if (path.empty()) return SemPasta();
  if (auto made = MakeDirs(std::filesystem::path(path).parent_path(), 0755); !made) {
    return FailWrap(made, texts::kBibliotecaPrefixo);
  }
  std::string bytes;
  try {
    // dump refuses text that is not valid UTF-8; replacing bytes would store a
    // different folder than the one asked for, so nothing is written instead.
    bytes = doc.dump(2) + "\n";
  } catch (const Json::exception& e) {
    return Fail(fmt::format(texts::kBibliotecaCodificar, e.what()));
  }
  auto written =
      WriteFileAtomic(path, bytes, {.mode = 0600, .temp_pattern = ".biblioteca-XXXXXX.json"});
  if (!written) return FailWrap(written, texts::kBibliotecaPrefixo);
  return {};
}

Status atualizar(const std::function<void(Json&)>& change) {
  std::lock_guard lock(IndexMutex());
  // Stays an empty object when the file is missing or holds null. It must be an object before
  // `change` runs, because the callbacks index it by key.
  Json doc = Json::object();
  if (auto read = ler(); read) {
    // A file holding only null is treated like a missing one.
    if (read->is_object()) doc = std::move(*read);
  } else if (!IsKind(read.error(), kNaoExiste)) {
    // Never turn a file we could not understand into a guessed rewrite.
    return Fail(read.error());
  }
  change(doc);
  // Only absent keys get a default: a stored versao of 2 stays 2.
  if (!doc.contains("versao")) doc["versao"] = 1;
  if (!doc.contains("nomes")) doc["nomes"] = "esde";
  return gravar(doc);
}

// Starts from the stored entry, so its unknown keys survive, and an empty Versao or Exe leaves the
// stored value in place. Visto in `app` is ignored: the time of the call is written instead.
void registrar(Json& doc, const App& app) {
  if (auto apps = doc.find("apps"); apps == doc.end() || !apps->is_object()) {
    doc["apps"] = Json::object();
  }
  Json& apps = doc["apps"];
  Json entry = Json::object();
  if (auto found = apps.find(kNossaChave); found != apps.end() && found->is_object()) {
    entry = *found;
  }
  if (!app.Versao.empty()) entry["versao"] = app.Versao;
  if (!app.Exe.empty()) entry["exe"] = app.Exe;
  entry["visto"] = agora();
  apps[std::string(kNossaChave)] = std::move(entry);
}

std::pair<bool, Status> Criar(std::string_view jogos, std::string_view emuladores, const App& app) {
  if (Existe()) return {false, Status{}};
  Status st = atualizar([&](Json& doc) {
    // Another program may have created the file since Existe looked.
    if (!TextField(doc, "jogos").empty()) return;
    doc["jogos"] = std::string(jogos);
    doc["emuladores"] = std::string(emuladores);
    doc["quem"] = std::string(kNossaChave);
    doc["atualizado"] = agora();
    registrar(doc, app);
  });
  return {true, std::move(st)};
}

Status Registrar(const App& app) {
  // Checked first because atualizar starts a missing file from an empty object and would create
  // the index here.
  if (!Existe()) return {};
  return atualizar([&](Json& doc) { registrar(doc, app); });
}

Status TrocarPastas(std::string_view jogos, std::string_view emuladores, const App& app) {
  return atualizar([&](Json& doc) {
    if (!jogos.empty()) doc["jogos"] = std::string(jogos);
    if (!emuladores.empty()) doc["emuladores"] = std::string(emuladores);
    doc["quem"] = std::string(kNossaChave);
    doc["atualizado"] = agora();
    registrar(doc, app);
  });
}

}  // namespace moxel::biblioteca
