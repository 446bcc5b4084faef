// The searchers a search runs on, in registration order, each with its on/off flag.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source.h"

namespace moxel::db {
class DB;
}

namespace moxel::sources {

struct RegistryOptions {
  // The limit of one Search, whatever the caller's context allows.
  std::chrono::milliseconds search_timeout = std::chrono::seconds(15);
};

class Registry {
 public:
  explicit Registry(RegistryOptions options = {}) : options_(options) {}

  void Register(std::shared_ptr<Source> source);
  // A name never set counts as enabled.
  void SetEnabled(const std::string& name, bool enabled);
  bool IsEnabled(std::string_view name) const;
  const std::vector<std::shared_ptr<Source>>& Sources() const { return sources_; }

  // Runs every enabled searcher that supports the category at once, under the registry's limit,
  // and merges their candidates: best score first, own-source candidates first among equal
  // scores, otherwise in the order the searchers answered. Fails only when nothing was found and
  // some searcher failed, with every failure's text, one per line. `incomplete` is set when any
  // searcher's result was.
  Result<Found> Search(const Context& ctx, const std::string& title,
                       const std::string& console) const;

 private:
  RegistryOptions options_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::map<std::string, bool, std::less<>> enabled_;
};

// A registry of `sources`. With `only` empty every one is enabled; otherwise only the searcher
// of that name may run: it is enabled unless the catalogue switch is off (the own-source
// searcher always), every other one is disabled, and a name that matches none finds nothing.
std::unique_ptr<Registry> RegistryOf(std::vector<std::shared_ptr<Source>> sources,
                                     std::string_view only, RegistryOptions options = {});

// The installed own-source searcher, enabled whatever the stored source settings say; no
// searcher at all when none is installed.
std::unique_ptr<Registry> NewRegistry(db::DB& db, RegistryOptions options = {});
// As NewRegistry, with only the searcher named `name` able to run (see RegistryOf).
std::unique_ptr<Registry> NewRegistryOnly(std::string_view name, db::DB& db,
                                          RegistryOptions options = {});

// How a scan or an endpoint gets the registry of one search: `only` empty for NewRegistry, else
// NewRegistryOnly. Tests hand their own searchers in through it.
using RegistryFactory =
    std::function<std::unique_ptr<Registry>(db::DB& db, const std::string& only)>;
RegistryFactory DefaultRegistryFactory(RegistryOptions options = {});

}  // namespace moxel::sources
