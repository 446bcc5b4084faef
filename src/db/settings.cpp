// The settings table. Credential keys keep their values in the secret store;
// their row only records that the setting exists. The store is always called
// outside the handle's lock, since a locked keyring can take long to answer.
#include <fmt/format.h>

#include "base/log.h"
#include "db/db.h"

namespace moxel::db {

Result<std::string> DB::CredentialValue(std::string_view key, std::string row_value) {
  auto secret = secrets_.Lookup(key);
  if (secret) {
    if (*secret) return std::move(**secret);
    // A value an older installation left in the row is used until it is moved.
    return row_value;
  }
  // A row that still holds a value has not been moved yet, so it is the current
  // value even without the store. An emptied row says nothing: reading it as ""
  // would pass a lost credential off as an unset one.
  if (!row_value.empty()) return row_value;
  return FailWrap(secret, fmt::format("secret store lookup {}", key));
}

Result<SettingValue> DB::GetSetting(std::string_view key) {
  auto row = QueryRow("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) {
    if (IsKind(row.error(), kNoRows)) return SettingValue{};
    return std::unexpected(row.error());
  }
  if (!IsCredentialKey(key)) return SettingValue{row->Text(0), true};
  auto value = CredentialValue(key, row->Text(0));
  if (!value) return std::unexpected(value.error());
  return SettingValue{std::move(*value), true};
}

Status DB::SetSetting(std::string_view key, std::string_view value) {
  if (!IsCredentialKey(key)) {
    auto r = Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Refuse before the store is touched, so a call that cannot write the row
  // leaves the secret as it was.
  if (auto usable = CheckUsable(); !usable) return usable;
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
      auto secret = CredentialValue(key, std::move(value));
      if (!secret) return std::unexpected(secret.error());
      value = std::move(*secret);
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
