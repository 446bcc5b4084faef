#include "smbfs/smbc_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

namespace moxel::smbfs {
namespace {

constexpr const char* kSoname = "libsmbclient.so.0";

Result<const SmbcLibrary*> Open() {
  // Never closed: contexts and the library's own threads live until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(fmt::format("cannot load {}: {}", kSoname, why != nullptr ? why : "unknown"));
  }
  static SmbcLibrary lib;
  std::string missing;
#define MOXEL_SMBC_RESOLVE(name)                                                 \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, "smbc_" #name)); \
  if (lib.name == nullptr) missing += (missing.empty() ? "smbc_" : ", smbc_") + std::string(#name);
  MOXEL_SMBC_ENTRIES(MOXEL_SMBC_RESOLVE)
#undef MOXEL_SMBC_RESOLVE
  if (!missing.empty()) return Fail(fmt::format("{} lacks {}", kSoname, missing));
  return &lib;
}

}  // namespace

Result<const SmbcLibrary*> LoadSmbcLibrary() {
  static const Result<const SmbcLibrary*> loaded = Open();
  return loaded;
}

}  // namespace moxel::smbfs
