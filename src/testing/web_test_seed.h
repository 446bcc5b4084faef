// Rows the browser tests need before the test server starts: finished downloads with a small real
// file in the library, downloads in other states, automatic-source rows and settings. Written
// through db::DB into the data folder the server then opens.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "secretstore/secret_store.h"

namespace moxel::testing {

// Reads `seed_file` (JSON) and writes its rows into the database under `data_dir`; a finished
// download's file goes under `library_root`/<category>/<name>.
//
//   {"downloads": [{"url", "status", "category", "name", "bytes"}],
//    "sources_config": [{"name", "display_name", "enabled", "priority", "notes"}],
//    "settings": {"key": "value"}}
Status SeedWebTestData(const std::filesystem::path& seed_file,
                       const std::filesystem::path& data_dir,
                       const std::filesystem::path& library_root,
                       secretstore::SecretStore& secrets);

}  // namespace moxel::testing
