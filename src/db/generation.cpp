#include "db/db.h"

namespace moxel::db {

Result<Generation> DB::ContentGeneration() {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  // data_version moves with every commit of another connection; schema_version with every schema
  // change, this handle's own included; total_changes counts every row this handle wrote.
  auto versions = QueryLocked(
      "SELECT data_version, schema_version FROM pragma_data_version, pragma_schema_version", {});
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return Fail("database: no data version");
  const Row& row = versions->front();
  return Generation{.own_changes = sqlite3_total_changes64(conn_),
                    .data_version = row.Int(0),
                    .schema_version = row.Int(1)};
}

}  // namespace moxel::db
