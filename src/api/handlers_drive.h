// The Drive browser endpoints: a folder page with long polling, the background index of a tree,
// search inside an indexed tree, queueing chosen files and folders, and covers for game names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "resolver/drive_types.h"

namespace moxel::api {

// 10 to 120 ASCII letters, digits, "-" or "_".
bool validDriveID(std::string_view id);

// The folder of a GET or DELETE: the trimmed "id", else the folder in the Drive link "url"; either
// must pass validDriveID.
std::optional<std::string> driveFolderID(const Request& request);

// File id → status of its newest download row, for the files among `items`; nothing when no file
// has a row or the lookup failed (logged).
std::optional<std::map<std::string, std::string>> driveBaixados(
    db::DB& db, const std::vector<resolver::DriveItem>& items);

// The handlers, bound to one Handlers value that must outlive them (its `drive` set).
class DriveEndpoints {
 public:
  DriveEndpoints(const Handlers& handlers, const Context& app_ctx);

  // GET /api/drive/pasta
  Handler DrivePasta() const;
  // GET, POST and DELETE /api/drive/indice
  Handler DriveIndice() const;
  // GET /api/drive/busca
  Handler DriveBusca() const;
  // POST /api/drive/baixar
  Handler DriveBaixar() const;
  // GET /api/capa: a cover PNG, or a plain 404.
  Handler DriveCapa() const;

 private:
  const Handlers* h_;
  Context app_ctx_;
};

}  // namespace moxel::api
