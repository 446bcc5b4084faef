/*
 * Lists one folder level, passing entries to the progress callback as they come and returning just
 * the name, the completeness and the error. The API key decides the path: with one, metadata and
 * then the listing run in sequence; without one, the folder page is fetched here while a second
 * thread fetches the embedded view. Entries already passed on stay with the receiver even when the
 * level ends in an error.
 */
#include "resolver/drive_level.h"

#include <thread>
#include <utility>

namespace moxel::resolver {

namespace {

// Below this many entries Drive's folder page shows the whole folder.
constexpr size_t kPageShowsAll = 30;

DriveLevel Level(std::string name, bool partial = false, std::optional<Error> error = {}) {
  DriveLevel out;
  out.name = std::move(name);
  out.partial = partial;
  out.error = std::move(error);
  return out;
}

DriveLevel ListWithKey(GDrive& gdrive, const Context& ctx, const std::string& id,
                       const std::string& key, const DriveProgress& progress) {
  auto meta = gdrive.fetchGDriveFolderMeta(ctx, id, key);
  if (!meta) return Level("", false, meta.error());
  const std::string name = meta->name;
  auto listing = gdrive.listGDriveAPIFast(
      ctx, id, key, [&](const std::vector<gdriveEntry>& batch) { progress(name, batch); });
  // An error of the partial kind marks the batches already sent as usable; with another error the
  // level is not partial.
  if (!listing) {
    return Level(name, IsKind(listing.error(), kGDrivePartial), listing.error());
  }
  // Entries the callback already passed on are dropped again by the receiver.
  progress(name, listing->entries);
  if (listing->partial) return Level(name, true, *listing->partial);
  return Level(name);
}

DriveLevel ListWithoutKey(GDrive& gdrive, const Context& ctx, const std::string& id,
                          const DriveProgress& progress) {
  // A child context lets the embedded fetch be stopped without cancelling the caller's.
  const Context embed_ctx = Context::WithCancel(ctx);
  std::optional<Result<gdriveLevel>> embed;  // written by the companion before join
  std::thread companion([&] { embed.emplace(gdrive.fetchGDriveFolderEmbed(embed_ctx, id)); });
  // Declared after the thread and its result, so it is destroyed before them. Each early return
  // thus cancels and joins the companion; destroying a thread that is still joinable would end the
  // process.
  struct Joiner {
    const Context& ctx;
    std::thread& thread;
    ~Joiner() {
      ctx.Cancel();
      if (thread.joinable()) thread.join();
    }
  } joiner{embed_ctx, companion};

  auto page = gdrive.fetchGDriveFolderPage(ctx, id);
  std::string page_name;
  std::vector<gdriveEntry> page_entries;
  if (page) {
    page_name = page->name;
    page_entries = page->entries;
    progress(page_name, page_entries);
    if (page_entries.size() < kPageShowsAll) return Level(page_name);
  } else {
    // Only a missing folder ends the level here. After other page failures the embedded view can
    // still supply the entries.
    if (IsKind(page.error(), kGDriveNotFound)) return Level("", false, page.error());
    if (const auto* level = As<gdriveLevel>(page.error())) page_name = level->name;
  }

  // The result may be read only after this join.
  companion.join();
  if (!embed || !*embed) {
    Error err = embed ? embed->error() : Error("google drive: embedded view gave no answer");
    if (!page) return Level("", false, err);
    return Level(page_name, true, GDriveOnlyStartError());
  }
  std::vector<gdriveEntry> entries = std::move((*embed)->entries);
  for (gdriveEntry& entry : entries) {
    // Only sizes from the folder page are kept. With 80 files and 50 on the page, the other 30
    // stay at 0.
    entry.size = 0;
    for (const gdriveEntry& known : page_entries) {
      if (known.id == entry.id) {
        entry.size = known.size;
        break;
      }
    }
  }
  std::string name = page_name.empty() ? (*embed)->name : page_name;
  progress(name, entries);
  return Level(std::move(name));
}

}  // namespace

DriveLevel listDriveLevel(GDrive& gdrive, const Context& ctx, const std::string& id,
                          const DriveProgress& progress) {
  const std::string key = gdrive.GDriveAPIKey();
  if (!key.empty()) return ListWithKey(gdrive, ctx, id, key, progress);
  return ListWithoutKey(gdrive, ctx, id, progress);
}

}  // namespace moxel::resolver
