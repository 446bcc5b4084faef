// Per-source settings of the catalogue searchers.
#include "db/db.h"

namespace moxel::db {
namespace {

// Columns are read by position, so both SELECT lists below must keep the order name, display_name,
// enabled, priority, notes.
SourceConfig ReadSourceConfig(const Columns& row) {
  SourceConfig c;
  c.Name = row.Text(0);
  c.DisplayName = row.Text(1);
  // Only a stored 1 counts as enabled: NULL, 0 and other numbers such as 2 read as disabled.
  c.Enabled = !row.IsNull(2) && row.Int(2) == 1;
  c.Priority = row.Int(3);
  c.Notes = row.Text(4);
  return c;
}

}  // namespace

Result<std::vector<SourceConfig>> DB::ListSourcesConfig() {
  // The name, being the key, keeps sources of equal priority in a stable order.
  auto rows = Query(
      "SELECT name, display_name, enabled, priority, notes FROM sources_config "
      "ORDER BY priority ASC, name ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<SourceConfig> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(ReadSourceConfig(row));
  return out;
}

// An unknown name comes back as the kNoRows error from QueryRow, not as an empty value, so callers
// test the error's kind.
Result<SourceConfig> DB::GetSourceConfig(std::string_view name) {
  auto row = QueryRow(
      "SELECT name, display_name, enabled, priority, notes FROM sources_config WHERE name = ?",
      {name});
  if (!row) return std::unexpected(row.error());
  return ReadSourceConfig(*row);
}

// On a known name every other column is overwritten and nothing is merged, so the caller must pass
// the complete settings, not just the changed ones.
Status DB::UpsertSourceConfig(const SourceConfig& config) {
  auto r = Exec(
      "INSERT INTO sources_config (name, display_name, enabled, priority, notes) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET "
      "display_name = excluded.display_name, enabled = excluded.enabled, "
      "priority = excluded.priority, notes = excluded.notes",
      {config.Name, config.DisplayName, config.Enabled, config.Priority, config.Notes});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace moxel::db
