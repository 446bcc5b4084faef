// The settings table. Credential keys keep their values in the secret store;
// their row only records that the setting exists. The store is always called
// outside the handle's lock, since a locked keyring can take long to answer.
#include <fmt/format.h>

#include "base/log.h"
#include "db/db.h"

namespace moxel::db {

Result<SettingValue> DB::GetSetting(std::string_view key) {
  auto row = QueryRow("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) {
    if (IsKind(row.error(), kNoRows)) return SettingValue{};
    return std::unexpected(row.error());
  }
  SettingValue result{row->Text(0), true};
  if (IsCredentialKey(key)) {
    // A value an older installation left in the row is used until it is moved.
    auto secret = secrets_.Lookup(key);
    if (!secret) {
      MOXEL_LOG("db: secret store lookup of {}: {}", key, secret.error().Text());
    } else if (*secret) {
      result.value = std::move(**secret);
    }
  }
  return result;
}

Status DB::SetSetting(std::string_view key, std::string_view value) {
  if (!IsCredentialKey(key)) {
    auto r = Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto stored = value.empty() ? secrets_.Delete(key) : secrets_.Store(key, value);
  if (!stored) return FailWrap(stored, fmt::format("secret store {}", key));
  auto r = Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '')", {key});
  if (!r) return std::unexpected(r.error());
  CheckpointTruncate();
  return {};
}

Result<std::map<std::string, std::string>> DB::ListSettings() {
  auto rows = Query("SELECT key, value FROM settings");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  for (const Row& row : *rows) {
    std::string key = row.Text(0);
    std::string value = row.Text(1);
    if (IsCredentialKey(key)) {
      if (auto secret = secrets_.Lookup(key); secret && *secret) value = std::move(**secret);
    }
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

void DB::MigrateCredentials() {
  bool emptied = false;
  for (const char* key : kCredentialKeys) {
    auto row = QueryRow("SELECT value FROM settings WHERE key = ?", {key});
    if (!row || row->Text(0).empty()) continue;
    if (auto stored = secrets_.Store(key, row->Text(0)); !stored) {
      // The row keeps its value (still read from there); the move is tried
      // again at the next opening.
      MOXEL_LOG("db: move {} to the secret store: {}", key, stored.error().Text());
      continue;
    }
    if (auto r = Exec("UPDATE settings SET value = '' WHERE key = ?", {key}); !r) {
      MOXEL_LOG("db: clear moved setting {}: {}", key, r.error().Text());
      continue;
    }
    emptied = true;
  }
  // secure_delete zeroes freed pages; the checkpoint also drops the WAL frames
  // that still held the old value.
  if (emptied) CheckpointTruncate();
}

}  // namespace moxel::db
