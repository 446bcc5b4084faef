// The user's own list of download sources, "fontes.json" in the configuration folder, and the
// wiring that hands it to the own-source searcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sources/minhas_fontes.h"

namespace moxel::config {
struct Config;
}

namespace moxel::api {

struct Handlers;

// One source of the list: its display name and its link ("http", "https" or "smb").
struct Fonte {
  std::string Nome;
  std::string URL;
};

// "<ConfigDir>/fontes.json".
std::filesystem::path FontesPath(const config::Config& cfg);

// The stored list, in the user's order: a missing file is an empty list; keys match in any case;
// entries whose trimmed link is empty are skipped; an entry without a name gets its link's host
// (the link itself when it has none); names and links are otherwise kept as stored. A file that
// cannot be read or does not parse is an error.
Result<std::vector<Fonte>> ReadFontes(const std::filesystem::path& path);
// The same rules over the file's text.
Result<std::vector<Fonte>> ParseFontes(std::string_view text);
// The entries of a {"fontes": [...]} document as written, none skipped or filled in; a missing
// or null "fontes" is an empty list. Fails when the text is not such a document.
Result<std::vector<Fonte>> DecodeFontes(std::string_view text);

inline constexpr size_t kMaxFontes = 100;
inline constexpr size_t kMaxFonteNome = 80;

// Rewrites a share address into its canonical, password-free form (saving the password, or
// not, as the caller decides).
using SmbNormalizer = std::function<Result<std::string>(std::string_view address)>;

// A list made fit to store: more than 100 entries fail with "máximo de 100 fontes"; entries
// whose trimmed link is empty are dropped; share links go through `normalize`; every link must
// be http, https or smb with a host, else "link inválido: <link>" for the first bad one; the
// name is the trimmed "nome", else the link's host without its port, cut to 80 bytes at a
// character boundary.
Result<std::vector<Fonte>> ValidateFontes(const std::vector<Fonte>& list,
                                          const SmbNormalizer& normalize);

// {"fontes": [{"nome","url"}...]}.
Json FontesJson(const std::vector<Fonte>& list);

// Installs the process-wide own-source searcher over the list (read afresh on every search; a
// read error gives an empty list), with its cache in "<CacheDir>/minhas-fontes.json" (none when
// the configuration has no cache folder) and the handlers' listers, then starts warming its
// cache with `app_ctx`. sources::CloseMinhasFontes undoes it.
void LigarMinhasFontes(const Handlers& handlers, const Context& app_ctx,
                       sources::MinhasFontesOptions options = {});

// The own-source list and first-run setup endpoints.
class FontesEndpoints {
 public:
  FontesEndpoints(const Handlers& handlers, const Context& app_ctx);

  // GET /api/fontes: {"fontes": list}.
  Handler ListFontes() const;
  // PUT /api/fontes {"fontes"}: the list checked by ValidateFontes (share passwords saved as
  // credentials), written whole, one write at a time; {"fontes": the stored list}.
  Handler PutFontes() const;
  // GET /api/setup: {"done","root","root_writable","fontes","platform","catalog"}.
  Handler GetSetup() const;
  // POST /api/setup/concluir: "setup_done" = "1"; {"done": true}.
  Handler ConcluirSetup() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
