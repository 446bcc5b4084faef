// The copy of one file from a network share to the local disk. The local file is written in
// place (no control file): its size is the resume state. Private to nativedl.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "nativedl/transfer.h"
#include "smbfs/smbfs.h"

namespace moxel::nativedl {

// Copies env.uri into `path`, or into a fresh file in `folder` when `path` is empty. A `path`
// that holds part of the file continues from its size once its last bytes match the remote ones.
Status RunSmb(const TransferEnv& env, smbfs::Layer& layer, const Context& ctx,
              const std::string& folder, const std::string& path);

}  // namespace moxel::nativedl
