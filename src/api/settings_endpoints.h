// The settings screen's endpoints: the settings with secrets hidden, one checked write, and the
// readiness probe.
#pragma once

#include <filesystem>
#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

// The library root: the configured one, else "VevedEruvu" in the home folder.
std::filesystem::path LibraryRoot(const config::Config& cfg);

class SettingsEndpoints {
 public:
  SettingsEndpoints(const Handlers& handlers, const Context& app_ctx);

  // GET /api/settings: every stored setting, masked keys "***" when not empty.
  Handler GetSettings() const;
  // PUT /api/settings {"key","value"}: only the keys of the settings policy, each value checked.
  Handler PutSettings() const;
  // GET /readyz: 200 or 503 {"ready","checks":{"database","aria2","library"}}.
  Handler Readyz() const;
  // GET /api/sources: the catalogue sources by priority, shown switched off (stored rows
  // untouched) when this installation has them off.
  Handler ListSources() const;
  // PUT /api/sources/{name} {"enabled","priority","notes"}: only what is sent changes; empty
  // notes keep the old ones. {"ok": true, "source": the row}.
  Handler UpdateSource() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
