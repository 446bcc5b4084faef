// The records of the Drive browser and their JSON forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace moxel::resolver {

// One entry of a browsed folder.
struct DriveItem {
  std::string ID{};
  std::string Name{};
  bool Folder = false;
  int64_t Size = 0;  // 0 when the source gives no size
  bool operator==(const DriveItem&) const = default;
};

using DriveItems = std::shared_ptr<const std::vector<DriveItem>>;

// One folder level. Items are shared and replaced whole on each change, so copies cost O(1).
struct DrivePage {
  std::string ID{};
  std::string Name{};
  DriveItems Items{};  // never null in pages the browser hands out
  bool Done = false;   // loading has finished, with or without error
  bool Partial = false;
  std::string Error{};
  bool Refreshing = false;  // only in copies: a finished page is being read again
  int64_t Updated = 0;      // Unix milliseconds of the end of the last load
  int64_t Version = 0;

  const std::vector<DriveItem>& items() const;
};

// The status of the crawl of one root.
struct DriveCrawl {
  std::string Root{};
  bool Running = false;
  int Folders = 0;
  int Queued = 0;
  int Files = 0;
  int64_t Bytes = 0;
  int Failed = 0;
  int Partial = 0;
  bool Capped = false;
  int64_t Finished = 0;
};

struct DriveHit {
  DriveItem Item{};
  std::vector<DriveItem> Path{};  // the root first, down to the folder holding the item
};

OrderedJson DriveItemJson(const DriveItem& item);
// Keys in the record's order, with its omissions.
OrderedJson DrivePageJson(const DrivePage& page);
OrderedJson DriveCrawlJson(const DriveCrawl& crawl);
OrderedJson DriveHitJson(const DriveHit& hit);
// Lenient decoding of DrivePageJson's form.
Result<DrivePage> DecodeDrivePage(const Json& doc);

}  // namespace moxel::resolver
