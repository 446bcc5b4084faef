// The order of a browsed folder's entries: folders first, then names in natural order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "resolver/drive_types.h"

namespace moxel::resolver {

// Byte order, except that runs of ASCII digits compare by value ("disc 2" before "disc 10";
// "007" ties "7"). A text that runs out first comes first ("a" before "ab").
bool naturalLess(std::string_view a, std::string_view b);

// An entry with its lower-cased name, computed once per entry.
struct SortedDriveItem {
  DriveItem item{};
  std::string key{};
};

SortedDriveItem sortedDriveItem(DriveItem item);
// The entry order: folders first, then naturalLess of the keys.
bool driveItemBefore(const SortedDriveItem& a, const SortedDriveItem& b);
// A stable sort by driveItemBefore.
void sortDriveItems(std::vector<SortedDriveItem>& items);
// Adds a batch to a sorted list. The result equals one stable sort of the old entries followed by
// the batch, without sorting the whole list again.
void mergeDriveItems(std::vector<SortedDriveItem>& sorted, std::vector<SortedDriveItem> batch);

}  // namespace moxel::resolver
