#pragma once

namespace moxel::db {

// The nine tables and thirteen indexes, in one batch.
extern const char kSchemaSql[];
// Settings applied after the schema.
extern const char kSettingsSql[];

// Columns added to `downloads` after its first release, in order.
struct LateColumn {
  const char* name;
  const char* definition;
};
inline constexpr LateColumn kLateColumns[] = {
    {"romm_delivered", "INTEGER DEFAULT 0"},
    {"romm_dest", "TEXT"},
    {"import_manifest", "TEXT"},
    {"romm_manifest", "TEXT"},
};

// Statements that remove rows left without their download, run on every open.
extern const char* const kOrphanCleanup[5];

}  // namespace moxel::db
