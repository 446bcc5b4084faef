#include "queue/destinations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/user_texts.h"
#include "pastas/pastas.h"
#include "router/router.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersao = "1.0.5";
constexpr std::string_view kJogos = "jogos";
constexpr std::string_view kEmuladores = "emuladores";
constexpr std::string_view kChaveJogos = "pasta_jogos";
constexpr std::string_view kChaveEmuladores = "pasta_emuladores";
constexpr std::string_view kChaveIdioma = "pastas_idioma";

// The lexical form of a folder: "." and ".." resolved and no trailing slash,
// so equal folders compare equal and joined paths read naturally.
fs::path Limpo(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The part of a category below a top-level folder ("" for the top itself), or
// nullopt when the category is not under it.
std::optional<std::string_view> Abaixo(std::string_view category, std::string_view top) {
  if (category == top) return std::string_view();
  if (category.size() > top.size() && category.starts_with(top) && category[top.size()] == '/') {
    return category.substr(top.size() + 1);
  }
  return std::nullopt;
}

// `rel` below `base`, refused unless it really lies inside it. ValidCategoryPath
// already rules out every escape; the check stays so that a future change to
// the category rewriting cannot quietly move files out of the library.
Result<std::string> Juntar(const fs::path& base, std::string_view rel, std::string_view category) {
  if (rel.empty()) return Limpo(base).string();
  fs::path joined = Limpo(base / fs::path(rel));
  if (!IsInside(Limpo(base), joined)) {
    return Fail(
        router::kInvalidCategory,
        fmt::format("category folder {:?} leaves its base folder {:?}", category, base.string()));
  }
  return joined.string();
}

Result<std::string> CategoriaRecusada(std::string_view category) {
  return Fail(router::kInvalidCategory, fmt::format("invalid category: {:?}", category));
}

// True when `path` is `base` or lies inside it.
bool DentroOuIgual(const fs::path& base, const fs::path& path) {
  return Limpo(base) == Limpo(path) || IsInside(Limpo(base), Limpo(path));
}

// The folder exists and a file can be created in it right now; a folder on a
// removed disk or a read-only mount fails here rather than in a move.
bool PastaPronta(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string probe = (fs::path(path) / ".moxel-teste-XXXXXX").string();
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// "ROMs" in the home folder, when it holds anything visible: an existing
// collection the user would expect to keep using.
std::string RomsNaHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  fs::path roms = fs::path(home) / "ROMs";
  std::error_code ec;
  for (fs::directory_iterator it(roms, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with('.')) return Limpo(roms).string();
  }
  return {};
}

}  // namespace

bool ValidCategoryPath(std::string_view text) {
  if (text.empty() || text.contains('\0') || text.contains('\\')) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

biblioteca::App EntradaPrograma() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return biblioteca::App{
      .Versao = std::string(kVersao), .Exe = ec ? "" : exe.string(), .Visto = ""};
}

Destinations::Destinations(db::DB& db, const config::Config& config, Options options)
    : db_(db), config_(config), options_(std::move(options)), programa_(EntradaPrograma()) {}

Destinations::Destinations(db::DB& db, const config::Config& config)
    : Destinations(db, config, Options{}) {}

std::string Destinations::Setting(std::string_view key) {
  auto value = db_.GetSetting(key);
  if (!value || !value->found) return {};
  return std::string(TrimSpace(value->value));
}

std::string Destinations::IdiomaPastas() {
  auto value = db_.GetSetting(kChaveIdioma);
  if (!value || !value->found || value->value.empty()) return "pt";
  return pastas::Idioma(value->value);
}

std::string Destinations::PadraoJogos() {
  if (!config_.GamesDir.empty()) return config_.GamesDir;
  return Limpo(fs::path(config_.Root()) / "ROMs").string();
}

std::string Destinations::PadraoEmuladores() {
  return Limpo(fs::path(config_.Root()) / pastas::Nome("Emuladores", IdiomaPastas())).string();
}

std::string Destinations::PastaJogos(CacheUse cache) {
  std::string dir = Escolhida(kChaveJogos, kJogos, cache);
  return dir.empty() ? PadraoJogos() : dir;
}

std::string Destinations::PastaEmuladores(CacheUse cache) {
  std::string dir = Escolhida(kChaveEmuladores, kEmuladores, cache);
  return dir.empty() ? PadraoEmuladores() : dir;
}

std::string Destinations::Escolhida(std::string_view key, std::string_view kind, CacheUse cache) {
  // The root is part of the key, so answers found under another library root
  // are never reused after it changes.
  std::string cache_key = std::string(key) + '\0' + config_.Root();
  if (cache == CacheUse::kCached) {
    const auto now = options_.now();
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(cache_key); it != cache_.end()) {
      const auto age = now - it->second.em;
      if (age >= decltype(age)::zero() && age < options_.cache_ttl) return it->second.dir;
    }
  }
  // Checked outside the lock: the probe touches the disk, and two callers
  // racing here only both store a fresh answer.
  std::string dir = EscolhidaAgora(key, kind);
  const auto now = options_.now();
  std::lock_guard lock(cache_mu_);
  cache_[std::move(cache_key)] = PastaCache{.dir = dir, .em = now};
  return dir;
}

std::string Destinations::EscolhidaAgora(std::string_view key, std::string_view kind) {
  std::string candidata;
  if (config_.Biblioteca) {
    // An unreadable index counts as absent: the setting still applies.
    if (auto indice = biblioteca::Ler(); indice) {
      candidata = kind == kJogos ? indice->Jogos : indice->Emuladores;
    }
  }
  if (candidata.empty()) candidata = Setting(key);
  if (candidata.empty()) return {};
  if (PastaPronta(candidata)) return candidata;
  AvisarPastaFora(kind, candidata, kind == kJogos ? PadraoJogos() : PadraoEmuladores());
  return {};
}

void Destinations::AvisarPastaFora(std::string_view kind, const std::string& pasta,
                                   const std::string& usada) {
  {
    const auto now = options_.now();
    std::lock_guard lock(aviso_mu_);
    auto [it, novo] = avisos_.try_emplace(pasta, now);
    if (!novo) {
      // Every download falls back while the disk is away; one warning per
      // interval is enough for the user to act on.
      const auto age = now - it->second;
      if (age >= decltype(age)::zero() && age < options_.aviso_interval) return;
      it->second = now;
    }
  }
  MOXEL_LOG("pasta {} {} fora do ar; usando {}", kind, pasta, usada);
  if (!options_.aviso) return;
  if (kind == kEmuladores) {
    options_.aviso(fmt::format(texts::kPastaEmuladoresIndisponivel, pasta, usada));
  } else {
    options_.aviso(fmt::format(texts::kPastaJogosIndisponivel, pasta, usada));
  }
}

Result<std::string> Destinations::DestDir(std::string_view category, CacheUse cache) {
  const std::string laid = router::LayoutDir(category);
  if (!ValidCategoryPath(laid)) return CategoriaRecusada(category);
  if (auto rest = Abaixo(laid, "ROMs")) return Juntar(PastaJogos(cache), *rest, category);
  if (auto rest = Abaixo(laid, "Emuladores")) {
    return Juntar(PastaEmuladores(cache), *rest, category);
  }
  return Juntar(config_.Root(), pastas::Nome(laid, IdiomaPastas()), category);
}

std::string Destinations::DestDirPrevisto(std::string_view category) {
  auto dir = DestDir(category, CacheUse::kCached);
  return dir ? *dir : std::string();
}

Result<std::string> Destinations::RelDest(std::string_view category) {
  const std::string laid = router::LayoutDir(category);
  if (!ValidCategoryPath(laid)) return CategoriaRecusada(category);
  if (Abaixo(laid, "ROMs")) return laid;
  return pastas::Nome(laid, IdiomaPastas());
}

std::vector<std::string> Destinations::RaizesBiblioteca() {
  std::vector<std::string> raizes{config_.Root()};
  for (std::string pasta : {PastaJogos(), PastaEmuladores()}) {
    bool coberta = false;
    for (const std::string& raiz : raizes) coberta = coberta || DentroOuIgual(raiz, pasta);
    if (!coberta) raizes.push_back(std::move(pasta));
  }
  return raizes;
}

void Destinations::GarantirBiblioteca() {
  if (!config_.Biblioteca) return;
  if (biblioteca::Existe()) {
    if (auto registered = biblioteca::Registrar(programa_); !registered) {
      MOXEL_LOG("biblioteca: registrar: {}", registered.error().Text());
    }
    return;
  }
  // Without a folder language the user has not made the first-run choice yet;
  // the index is created once they have.
  auto idioma = db_.GetSetting(kChaveIdioma);
  if (!idioma || !idioma->found) return;

  std::string jogos = Setting(kChaveJogos);
  if (jogos.empty()) jogos = RomsNaHome();
  if (jogos.empty()) jogos = PadraoJogos();
  std::string emuladores = Setting(kChaveEmuladores);
  if (emuladores.empty()) emuladores = PadraoEmuladores();
  // A folder that cannot be made now is reported when a file needs it.
  (void)MakeDirs(jogos, 0755);
  (void)MakeDirs(emuladores, 0755);

  auto [criado, status] = biblioteca::Criar(jogos, emuladores, programa_);
  if (!status) {
    MOXEL_LOG("biblioteca: criar: {}", status.error().Text());
  } else if (criado) {
    MOXEL_LOG("biblioteca: criada (jogos {}, emuladores {})", jogos, emuladores);
  }
}

Status Destinations::TrocarPastaJogos(std::string_view pasta) {
  return TrocarPasta(pasta, "", kChaveJogos);
}

Status Destinations::TrocarPastaEmuladores(std::string_view pasta) {
  return TrocarPasta("", pasta, kChaveEmuladores);
}

Status Destinations::TrocarPasta(std::string_view jogos, std::string_view emuladores,
                                 std::string_view key) {
  const std::string_view pasta = jogos.empty() ? emuladores : jogos;
  if (auto stored = db_.SetSetting(key, pasta); !stored) {
    LimparCache();
    return stored;
  }
  if (config_.Biblioteca) {
    if (biblioteca::Existe()) {
      Status updated = biblioteca::TrocarPastas(jogos, emuladores, programa_);
      LimparCache();
      return updated;
    }
    GarantirBiblioteca();
  }
  LimparCache();
  return {};
}

void Destinations::LimparCache() {
  std::map<std::string, PastaCache> empty;
  std::lock_guard lock(cache_mu_);
  cache_.swap(empty);
}

}  // namespace moxel::queue
