// The console of every catalogue row as a category key, with its display name beside it.
#pragma once

namespace moxel::db {
class DB;
}

namespace moxel::store {

// Rewrites, in one transaction, each row whose console is a known wishlist name («Super
// Nintendo» → "ROMs/SNES") or whose display name is missing or stale. Failures skip the step (or
// the row) silently.
void UpdateConsoleDisplayNames(db::DB& db);

}  // namespace moxel::store
