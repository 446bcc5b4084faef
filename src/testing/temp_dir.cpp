/*
 * Creates a uniquely named folder and deletes it with its contents on destruction; after a failed
 * creation the path stays empty and nothing is deleted.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <string>

namespace moxel::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "moxel-test-XXXXXX";
  std::string templ = base.string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace moxel::testing
