// One level of a Drive folder for the browser: through the Drive API with a key, else by racing
// Drive's folder page against the embedded folder view.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "resolver/gdrive.h"
#include "resolver/gdrive_types.h"

namespace moxel::resolver {

// Receives the folder's name (may be empty) and a batch of entries; batches may repeat entries.
using DriveProgress =
    std::function<void(const std::string& name, const std::vector<gdriveEntry>& batch)>;

struct DriveLevel {
  std::string name{};
  bool partial = false;  // the entries passed on are usable but incomplete
  std::optional<Error> error{};
};

using DriveLister =
    std::function<DriveLevel(const Context& ctx, const std::string& id, const DriveProgress&)>;

DriveLevel listDriveLevel(GDrive& gdrive, const Context& ctx, const std::string& id,
                          const DriveProgress& progress);

}  // namespace moxel::resolver
