/*
 * Fills a database and a library folder from one JSON file. SeedWebTestData parses the file, opens
 * the database and handles downloads, sources and settings in that order; the first failure skips
 * the rest, but the database is still closed. Absent fields fall back to defaults, so a row need
 * name little more than what its test looks at.
 */
#include "testing/web_test_seed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/instance.h"
#include "base/files.h"
#include "db/db.h"

namespace moxel::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Text(const json& row, const char* key) {
  const auto it = row.find(key);
  // A missing key, a null and a number all read as "", so callers treat them like an empty field.
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A finished download: its file exists under the library root, as after a real download.
Status SeedCompleted(db::DB& db, int64_t id, const json& row, const fs::path& library_root) {
  const std::string name = Text(row, "name");
  const std::string category = Text(row, "category");
  // The name is appended to the folder made below; with "a/b.sfc" the file would land in a
  // subfolder nobody created.
  if (name.empty() || name.find('/') != std::string::npos) {
    return Fail(fmt::format("seed: a completed download needs a plain \"name\" (row {})", id));
  }
  // Without "bytes" the file holds 16 letters 'm', and the progress is recorded as 16 of 16, so
  // row and file agree on the size.
  const int64_t bytes = row.value("bytes", int64_t{16});
  const fs::path folder = category.empty() ? library_root : library_root / category;
  if (auto made = MakeDirs(folder, 0755); !made) return made;
  const fs::path file = folder / name;
  if (auto written =
          WriteFileAtomic(file, std::string(static_cast<size_t>(bytes), 'm'), {.durable = false});
      !written) {
    return written;
  }
  if (auto meta = db.UpdateDownloadMeta(id, name, category, "", ""); !meta) return meta;
  if (auto progress = db.UpdateDownloadProgress(id, bytes, bytes, 0, 0); !progress) {
    return progress;
  }
  return db.CompleteDownload(id, file.string());
}

Status SeedDownloads(db::DB& db, const json& rows, const fs::path& library_root) {
  for (const json& row : rows) {
    const std::string url = Text(row, "url");
    const std::string status = Text(row, "status").empty() ? "paused" : Text(row, "status");
    auto created = db.CreateDownload(url.empty() ? "http://127.0.0.1:9/seed" : url, "http",
                                     Text(row, "category"));
    if (!created) return FailWrap(created, "seed: create a download");
    const int64_t id = created->ID;
    // Completed rows also need a file on disk, so they take their own path and skip the metadata
    // and status calls below.
    if (status == "completed") {
      if (auto done = SeedCompleted(db, id, row, library_root); !done) return done;
      continue;
    }
    if (!Text(row, "name").empty() || !Text(row, "category").empty()) {
      if (auto meta = db.UpdateDownloadMeta(id, Text(row, "name"), Text(row, "category"), "", "");
          !meta) {
        return meta;
      }
    }
    if (auto set = db.UpdateDownloadStatus(id, status); !set) return set;
  }
  return {};
}

Status SeedSources(db::DB& db, const json& rows) {
  for (const json& row : rows) {
    db::SourceConfig config{.Name = Text(row, "name"),
                            .DisplayName = Text(row, "display_name"),
                            .Enabled = row.value("enabled", true),
                            .Priority = row.value("priority", int64_t{50}),
                            .Notes = Text(row, "notes")};
    if (auto upserted = db.UpsertSourceConfig(config); !upserted) return upserted;
  }
  return {};
}

}  // namespace

Status SeedWebTestData(const fs::path& seed_file, const fs::path& data_dir,
                       const fs::path& library_root, secretstore::SecretStore& secrets) {
  auto text = ReadFile(seed_file);
  if (!text) return FailWrap(text, "seed: read the file");
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so the next check catches both cases.
  const json seed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!seed.is_object()) return Fail("seed: the file is not a JSON object");
  auto db = db::DB::Open(data_dir / app::kDatabaseFile, secrets);
  if (!db) return FailWrap(db, "seed: open the database");
  // Starts as success, so a file with none of the three sections seeds nothing and still succeeds.
  // A section of the wrong JSON type is passed over in the same way.
  Status seeded;
  if (auto it = seed.find("downloads"); it != seed.end() && it->is_array()) {
    seeded = SeedDownloads(**db, *it, library_root);
  }
  if (auto it = seed.find("sources_config"); seeded && it != seed.end() && it->is_array()) {
    seeded = SeedSources(**db, *it);
  }
  if (auto it = seed.find("settings"); seeded && it != seed.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // Strings are stored bare, since dump() would wrap them in quotes; other values are stored
      // as their JSON text, so true becomes "true" and 5 becomes "5".
      seeded = (*db)->SetSetting(key, value.is_string() ? value.get<std::string>() : value.dump());
      if (!seeded) break;
    }
  }
  // Close runs whether or not seeding worked, but its error is returned only after a success, so
  // an earlier seeding error is not hidden.
  if (auto closed = (*db)->Close(); seeded && !closed) return closed;
  return seeded;
}

}  // namespace moxel::testing
