/*
 * Lists the catalogue rows, works out the category key and display name of each, and updates the
 * rows that differ within one transaction. A failed listing or a failed begin leaves the table
 * untouched.
 */
#include "store/console_names.h"

#include "assets/systems.h"
#include "db/db.h"
#include "sources/consoles.h"

namespace moxel::store {

void UpdateConsoleDisplayNames(db::DB& db) {
  // Listed before the transaction: a thread holding a Tx cannot use the handle.
  db::StoreListQuery all;
  all.Limit = 5000;
  auto rows = db.ListStoreItems(all);
  if (!rows) return;
  auto tx = db.Begin();
  if (!tx) return;
  const auto& names = assets::PlatformNames();
  for (const db::StoreItem& row : *rows) {
    const std::string raw = row.Console.value_or("");
    std::string key = sources::NormalizeWishlistConsole(raw);
    // An unrecognised console keeps its own text as key, so it is never blanked.
    if (key.empty()) key = raw;
    auto named = names.find(key);
    const std::string display = named != names.end() ? named->second : raw;
    // Rows already right are not written, so a repeated run costs little more than the listing.
    if (key == raw && row.ConsoleDisplay && *row.ConsoleDisplay == display) continue;
    (void)tx->Exec("UPDATE store_catalog SET console=?, console_display=? WHERE id=?",
                   {db::NullStr(key), db::NullStr(display), row.ID});
  }
  (void)tx->Commit();
}

}  // namespace moxel::store
