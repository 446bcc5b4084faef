// The search over the user's own source lists. The links of "fontes.json" are listed (at most one
// listing per link at a time, each on a thread the searcher owns, under its own time limit),
// the listings are kept in memory and in "minhas-fontes.json" for 12 hours, and the file names
// are scored against the title.
//
// One searcher is installed per process (SetMinhasFontes); registries built afterwards search it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sources/listar.h"
#include "sources/source.h"

namespace moxel::sources {

// One link of the user's list.
struct FonteLink {
  std::string Nome;
  std::string URL;
};

// The current list; called on every search, so an edited list counts at once.
using FontesProvider = std::function<std::vector<FonteLink>()>;
// Lists one link (ListarFonte bound to the program's listers; a test's script).
using ListarFn = std::function<Result<Arquivos>(const Context& ctx, const std::string& link)>;

struct MinhasFontesOptions {
  // How long a listing serves searches without being listed again.
  std::chrono::nanoseconds fresh = std::chrono::hours(12);
  // The limit of one listing, whoever waits for it.
  std::chrono::nanoseconds listing_timeout = std::chrono::seconds(180);
  // Links being waited for at once by one search.
  int slots = 4;
  size_t max_results = 20;
  // The time listings are stamped with and aged by; empty reads system_clock.
  std::function<std::chrono::system_clock::time_point()> clock = nullptr;
};

class MinhasFontes final : public Source {
 public:
  MinhasFontes(FontesProvider fontes, std::string cache_file, ListarFn listar,
               MinhasFontesOptions options = {});
  // Close.
  ~MinhasFontes() override;
  MinhasFontes(const MinhasFontes&) = delete;
  MinhasFontes& operator=(const MinhasFontes&) = delete;

  // "minhas_fontes".
  std::string Name() const override;
  // Never fails. Links whose listing fails are skipped (and logged); `incomplete` tells that a
  // link was left out because `ctx` ended before its listing was ready.
  Result<Found> Search(const Context& ctx, const std::string& title,
                       const std::string& console) override;
  // Every category.
  bool Supports(std::string_view console) const override;

  // Forgets every cached listing and saves the empty cache. A listing already running still
  // answers its waiters but is not kept.
  void Esquecer();
  // Lists every link of the list into the cache, one after the other, on a thread of the
  // searcher's that stops when `ctx` ends or the searcher closes.
  void Aquecer(const Context& ctx);
  // Cancels every listing and warm-up and joins them; waiters get the cancel error, and no
  // listing starts afterwards.
  void Close();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Makes and installs the process-wide searcher in place of any earlier one (which is closed),
// and returns it. Nothing is read yet.
std::shared_ptr<MinhasFontes> SetMinhasFontes(FontesProvider fontes, std::string cache_file,
                                              ListarFn listar, MinhasFontesOptions options = {});
// The installed searcher, or none.
std::shared_ptr<MinhasFontes> MinhasAtual();
// Starts warming the installed searcher's cache with `ctx`, when one is installed.
void AquecerMinhasFontes(const Context& ctx);
// Uninstalls the searcher and closes it.
void CloseMinhasFontes();

}  // namespace moxel::sources
