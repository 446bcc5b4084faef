// The metadata step: a clean name for a finished game file, its facts from Wikipedia, and the
// sidecar beside it.
#include "assets/metadata.h"

#include <fmt/format.h>

#include "assets/boxart_path.h"
#include "assets/fetcher.h"
#include "assets/metadata_text.h"
#include "assets/systems.h"
#include "assets/title.h"
#include "base/event.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace moxel::assets {
namespace fs = std::filesystem;

namespace {

Status WriteSidecar(const fs::path& path, const GameMetadata& metadata) {
  AtomicWriteOptions write;
  write.mode = 0644;
  return WriteFileAtomic(path, SidecarJson(metadata), write);
}

// Moves the box art of the old name to the new one, and its row with it. A missing image or a
// taken name leaves both where they are.
void MoveBoxart(const fs::path& old_game, const fs::path& new_game, int64_t id, db::DB& db) {
  const fs::path old_art = BoxartFileFor(old_game);
  const fs::path new_art = BoxartFileFor(new_game);
  std::error_code ec;
  if (!fs::exists(old_art, ec)) return;
  if (!RenameNoReplace(old_art, new_art)) return;
  auto updated = db.Exec("UPDATE rom_assets SET path = ? WHERE download_id = ? AND path = ?",
                         {new_art.string(), id, old_art.string()});
  if (!updated) {
    // The row is what serves the image: it must keep naming a file that exists.
    if (Status back = RenameNoReplace(new_art, old_art); !back) {
      MOXEL_LOG("metadata: move box art back to {}: {}", old_art.string(), back.error().Text());
    }
  }
}

}  // namespace

std::string SidecarJson(const GameMetadata& m) {
  OrderedJson doc = OrderedJson::object();
  auto optional = [&doc](const char* key, const std::string& value) {
    if (!value.empty()) doc[key] = value;
  };
  doc["titulo"] = m.title;
  optional("titulo_original", m.orig_title);
  doc["plataforma"] = m.system;
  doc["categoria"] = m.category;
  optional("ano", m.year);
  optional("genero", m.genre);
  optional("desenvolvedora", m.developer);
  optional("publicadora", m.publisher);
  optional("descricao", m.description);
  optional("regiao", m.region);
  if (!m.tags.empty()) doc["tags"] = m.tags;
  doc["arquivo"] = m.file_name;
  optional("capa", m.boxart_path);
  doc["score_match"] = m.match_score;
  doc["atualizado_em"] = FormatEventTime(std::chrono::floor<std::chrono::seconds>(m.fetched_at));
  // Outside strings a dump holds none of these three, so replacing them touches only texts.
  std::string text = DumpJson(doc, 2);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MetadataOutcome Fetcher::FetchAndSaveMetadata(const Context& ctx, int64_t id,
                                              const fs::path& game_file, std::string_view category,
                                              db::DB& db, double score,
                                              std::string_view download_title,
                                              std::string_view matched_title) const {
  const fs::path folder = game_file.parent_path();
  const std::string base_name = game_file.filename().string();
  const size_t dot = base_name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base_name.substr(dot);
  const std::string bare_name = base_name.substr(0, base_name.size() - ext.size());

  const std::string source_title = !matched_title.empty()    ? std::string(matched_title)
                                   : !download_title.empty() ? std::string(download_title)
                                                             : bare_name;
  const std::string game_title = CleanGameTitle(source_title);

  GameMetadata metadata;
  metadata.title = game_title;
  metadata.orig_title = std::string(download_title);
  if (auto it = PlatformNames().find(category); it != PlatformNames().end()) {
    metadata.system = it->second;
  }
  metadata.category = std::string(category);
  metadata.file_name = base_name;
  metadata.match_score = score;
  metadata.fetched_at = options_.now();
  metadata.region = ExtractRegion(game_title);

  std::string search(TrimSpace(RemoveGroups(game_title)));
  if (search.empty()) search = game_title;
  if (auto facts = FetchWikipediaPTBR(ctx, search)) {
    for (auto [from, to] :
         {std::pair{&facts->description, &metadata.description},
          std::pair{&facts->year, &metadata.year}, std::pair{&facts->genre, &metadata.genre},
          std::pair{&facts->developer, &metadata.developer},
          std::pair{&facts->publisher, &metadata.publisher}}) {
      if (!from->empty()) *to = *from;
    }
  }

  fs::path final_path = game_file;
  const std::string new_name = NewGameFileName(game_title, ext);
  // An empty name means the title left nothing usable: the file keeps the name it has.
  if (!new_name.empty() && new_name != base_name) {
    const fs::path wanted = folder / new_name;
    // Never over another file: a taken name gets the next free "Name (2).ext".
    auto moved = MoveNoReplace(game_file, folder, new_name);
    if (moved && !IsInside(folder, *moved)) {
      (void)RenameNoReplace(*moved, game_file);
      moved = Fail(fmt::format("{} is outside {}", moved->string(), folder.string()));
    }
    if (!moved) {
      MOXEL_LOG("rename ROM {} → {}: {}", game_file.string(), wanted.string(),
                moved.error().Text());
    } else if (Status recorded = db.CompleteDownload(id, moved->string()); !recorded) {
      // A row naming a path that no longer exists loses the file for every later step: the
      // file goes back under its old name instead.
      MOXEL_LOG("metadata: record new path for download {}: {}", id, recorded.error().Text());
      if (Status back = RenameNoReplace(*moved, game_file); !back) {
        MOXEL_LOG("metadata: move {} back: {}", moved->string(), back.error().Text());
        final_path = *moved;
        metadata.file_name = moved->filename().string();
      }
    } else {
      final_path = *moved;
      metadata.file_name = moved->filename().string();
      MoveBoxart(game_file, final_path, id, db);
    }
  }

  const std::string& file_name = metadata.file_name;
  const fs::path sidecar = folder / (file_name.substr(0, file_name.size() - ext.size()) + ".json");
  if (Status written = WriteSidecar(sidecar, metadata); !written) {
    return {.final_path = final_path, .status = FailWrap(written, "write metadata")};
  }
  const fs::path boxart = BoxartFileFor(final_path);
  std::error_code ec;
  if (fs::exists(boxart, ec)) {
    metadata.boxart_path = boxart.string();
    (void)WriteSidecar(sidecar, metadata);
  }
  return {.final_path = final_path};
}

}  // namespace moxel::assets
