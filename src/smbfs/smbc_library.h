// libsmbclient's entry points, opened on the first share operation instead of at start: the
// library and what it loads (samba's own libraries, ICU, Kerberos: about 11 MiB of mapped pages)
// would otherwise sit in every process, most of which never open a share. Only the client's
// libsmbclient side (smbc.cpp) uses it.
#pragma once

#include <libsmbclient.h>

#include "base/error.h"

namespace moxel::smbfs {

// Every library function the client calls, by its name less "smbc_".
#define MOXEL_SMBC_ENTRIES(X)       \
  X(new_context)                    \
  X(free_context)                   \
  X(init_context)                   \
  X(setDebug)                       \
  X(setLogCallback)                 \
  X(setConfiguration)               \
  X(getOptionUserData)              \
  X(setOptionUserData)              \
  X(setOptionProtocols)             \
  X(setOptionUseKerberos)           \
  X(setOptionUseCCache)             \
  X(setOptionFallbackAfterKerberos) \
  X(setOptionNoAutoAnonymousLogin)  \
  X(setTimeout)                     \
  X(setFunctionAuthDataWithContext) \
  X(getFunctionOpen)                \
  X(getFunctionRead)                \
  X(getFunctionWrite)               \
  X(getFunctionLseek)               \
  X(getFunctionClose)               \
  X(getFunctionFstat)               \
  X(getFunctionStat)                \
  X(getFunctionOpendir)             \
  X(getFunctionReaddir)             \
  X(getFunctionReaddirPlus2)        \
  X(getFunctionClosedir)            \
  X(getFunctionMkdir)               \
  X(getFunctionRename)              \
  X(getFunctionUnlink)

struct SmbcLibrary {
#define MOXEL_SMBC_MEMBER(name) decltype(&::smbc_##name) name = nullptr;
  MOXEL_SMBC_ENTRIES(MOXEL_SMBC_MEMBER)
#undef MOXEL_SMBC_MEMBER
};

// Opens the library by its soname through the system's library path, as the dynamic linker
// would have at start, once per process; every later call gives the same table or the same
// error (a missing library or entry point).
Result<const SmbcLibrary*> LoadSmbcLibrary();

}  // namespace moxel::smbfs
