// Where finished files go: the category folder under the games folder, the
// emulators folder or the library root; the chosen games and emulators folders
// with their fall-back when unusable; the library roots; and this program's
// entry in the library index shared with the companion launcher.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "biblioteca/biblioteca.h"
#include "config/config.h"
#include "db/db.h"

namespace moxel::queue {

// A category path that stays below whatever folder it is joined to: relative,
// made of non-empty elements none of which is "." or "..", with no NUL and no
// backslash. The empty text is not a path; callers that treat "" as "no
// category given" test for it first.
bool ValidCategoryPath(std::string_view text);

// This program's entry in the library index: its version and the path of the
// running executable ("" when it cannot be found); the index fills in the time.
biblioteca::App EntradaPrograma();

// Whether a folder answer may come from the short-lived cache. The poll loop
// asks for every download on every pass and may use it; anything that moves a
// file must not act on a stale answer.
enum class CacheUse { kFresh, kCached };

// Folder decisions for the queue. One instance lives in the queue manager; it
// holds the folder cache and the record of warnings already given, so tests
// get their own.
class Destinations {
 public:
  struct Options {
    // Time source for the cache and the warning interval. Both functions may be
    // called from any thread that asks for a folder.
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    // Receives the user-facing text when a chosen folder is unusable; the
    // manager sends it out as an "aviso" event. May be empty.
    std::function<void(std::string mensagem)> aviso;
    std::chrono::milliseconds cache_ttl = std::chrono::seconds(5);
    std::chrono::milliseconds aviso_interval = std::chrono::minutes(10);
  };

  // `db` and `config` must outlive the object.
  Destinations(db::DB& db, const config::Config& config, Options options);
  Destinations(db::DB& db, const config::Config& config);
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  // The folder language, "pt" or "en": the "pastas_idioma" setting normalised,
  // "pt" when it is missing or empty.
  std::string IdiomaPastas();
  // A setting's value trimmed at both ends; "" when missing or unreadable.
  std::string Setting(std::string_view key);

  // The games or emulators folder, never empty: the chosen one when it is
  // usable, else the default.
  std::string PastaJogos(CacheUse cache = CacheUse::kFresh);
  std::string PastaEmuladores(CacheUse cache = CacheUse::kFresh);

  // The folder a category's files go into ("ROMs/…" under the games folder,
  // "Emuladores/…" under the emulators folder, anything else translated under
  // the library root). Only computed, never created. Fails for a category that
  // would leave its base folder.
  Result<std::string> DestDir(std::string_view category, CacheUse cache = CacheUse::kFresh);
  // DestDir through the cache, "" for a refused category: for progress
  // reports, which must not fail.
  std::string DestDirPrevisto(std::string_view category);
  // The category's folder relative to its base folder, as DestDir lays it out.
  Result<std::string> RelDest(std::string_view category);

  // The library root, then the games and the emulators folder when each lies
  // outside every folder already listed.
  std::vector<std::string> RaizesBiblioteca();

  // In library-index mode: refreshes this program's entry in an existing index,
  // or creates the index once the folder language has been chosen. Failures
  // are logged only.
  void GarantirBiblioteca();

  // Stores a new games or emulators folder (checked by the caller), updates the
  // index in library-index mode and forgets cached answers.
  Status TrocarPastaJogos(std::string_view pasta);
  Status TrocarPastaEmuladores(std::string_view pasta);

 private:
  struct PastaCache {
    std::string dir;
    std::chrono::system_clock::time_point em;
  };

  std::string PadraoJogos();
  std::string PadraoEmuladores();
  std::string Escolhida(std::string_view key, std::string_view kind, CacheUse cache);
  std::string EscolhidaAgora(std::string_view key, std::string_view kind);
  void AvisarPastaFora(std::string_view kind, const std::string& pasta, const std::string& usada);
  Status TrocarPasta(std::string_view jogos, std::string_view emuladores, std::string_view key);
  void LimparCache();

  db::DB& db_;
  const config::Config& config_;
  Options options_;
  const biblioteca::App programa_;

  std::mutex cache_mu_;
  std::map<std::string, PastaCache> cache_;  // guarded by cache_mu_

  std::mutex aviso_mu_;
  // Folder → when it was last reported unusable; guarded by aviso_mu_.
  std::map<std::string, std::chrono::system_clock::time_point> avisos_;
};

}  // namespace moxel::queue
