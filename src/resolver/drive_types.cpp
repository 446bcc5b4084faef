/*
 * Turns the browser's records into ordered JSON and reads a page back from it. The page and hit
 * writers build on the item writer. Keys that the item and page writers leave out stand for false,
 * zero or empty, the same defaults the decoder fills in, so an omitted field reads back as it was.
 * The refreshing flag and the version are written but not read back.
 */
#include "resolver/drive_types.h"

#include <utility>

namespace moxel::resolver {

// A page without a list gives one shared empty vector, so callers can loop without a null check.
// Otherwise the reference holds only while something keeps that list alive.
const std::vector<DriveItem>& DrivePage::items() const {
  static const std::vector<DriveItem> kNone;
  return Items ? *Items : kNone;
}

OrderedJson DriveItemJson(const DriveItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.ID;
  out["name"] = item.Name;
  // A file of unknown size thus gives just id and name.
  if (item.Folder) out["folder"] = true;
  if (item.Size != 0) out["size"] = item.Size;
  return out;
}

OrderedJson DrivePageJson(const DrivePage& page) {
  OrderedJson out = OrderedJson::object();
  out["id"] = page.ID;
  out["name"] = page.Name;
  OrderedJson items = OrderedJson::array();
  for (const DriveItem& item : page.items()) items.push_back(DriveItemJson(item));
  out["items"] = std::move(items);
  out["done"] = page.Done;
  if (page.Partial) out["partial"] = true;
  if (!page.Error.empty()) out["error"] = page.Error;
  if (page.Refreshing) out["refreshing"] = true;
  if (page.Updated != 0) out["updated"] = page.Updated;
  out["version"] = page.Version;
  return out;
}

OrderedJson DriveCrawlJson(const DriveCrawl& crawl) {
  OrderedJson out = OrderedJson::object();
  out["root"] = crawl.Root;
  out["running"] = crawl.Running;
  out["folders"] = crawl.Folders;
  out["queued"] = crawl.Queued;
  out["files"] = crawl.Files;
  out["bytes"] = crawl.Bytes;
  out["failed"] = crawl.Failed;
  out["partial"] = crawl.Partial;
  out["capped"] = crawl.Capped;
  out["finished"] = crawl.Finished;
  return out;
}

OrderedJson DriveHitJson(const DriveHit& hit) {
  OrderedJson out = OrderedJson::object();
  out["item"] = DriveItemJson(hit.Item);
  OrderedJson path = OrderedJson::array();
  for (const DriveItem& folder : hit.Path) path.push_back(DriveItemJson(folder));
  out["path"] = std::move(path);
  return out;
}

Result<DrivePage> DecodeDrivePage(const Json& doc) {
  if (!doc.is_object()) return Fail("drive page: not an object");
  DrivePage page;
  auto id = GetStringOr(doc, "id", "");
  auto name = GetStringOr(doc, "name", "");
  auto done = GetBoolOr(doc, "done", false);
  auto partial = GetBoolOr(doc, "partial", false);
  auto error = GetStringOr(doc, "error", "");
  auto updated = GetIntOr(doc, "updated", 0);
  // Has to come before the values are taken out below. A missing key has its default and passes; a
  // wrong type fails the page.
  if (!id || !name || !done || !partial || !error || !updated) {
    return Fail("drive page: a field has the wrong type");
  }
  page.ID = std::move(*id);
  page.Name = std::move(*name);
  page.Done = *done;
  page.Partial = *partial;
  page.Error = std::move(*error);
  page.Updated = *updated;
  auto items = std::make_shared<std::vector<DriveItem>>();
  // A missing or null list means no entries, but another type is an error.
  if (const Json* list = Field(doc, "items"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail("drive page: \"items\" is not a list");
    items->reserve(list->size());
    for (const Json& entry : *list) {
      auto item_id = GetStringOr(entry, "id", "");
      auto item_name = GetStringOr(entry, "name", "");
      auto folder = GetBoolOr(entry, "folder", false);
      auto size = GetIntOr(entry, "size", 0);
      // One bad entry rejects the whole page rather than leaving a shorter list.
      if (!entry.is_object() || !item_id || !item_name || !folder || !size) {
        return Fail("drive page: an entry has the wrong shape");
      }
      items->push_back({std::move(*item_id), std::move(*item_name), *folder, *size});
    }
  }
  // Set even without entries, so a decoded page has no null Items.
  page.Items = std::move(items);
  return page;
}

}  // namespace moxel::resolver
