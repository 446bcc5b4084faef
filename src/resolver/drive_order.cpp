/*
 * Orders folder entries by a comparison that reads digit runs as numbers, and keeps a growing list
 * in that order. sortedDriveItem computes the lower-cased key once, and later comparisons use that
 * key instead of the name. mergeDriveItems sorts only the new batch, so the list it is given must
 * already be in order.
 */
#include "resolver/drive_order.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text.h"

namespace moxel::resolver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char ca = a[i], cb = b[j];
    if (!IsDigit(ca) || !IsDigit(cb)) {
      if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
      ++i;
      ++j;
      continue;
    }
    size_t ei = i, ej = j;
    while (ei < a.size() && IsDigit(a[ei])) ++ei;
    while (ej < b.size() && IsDigit(b[ej])) ++ej;
    std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    while (!ra.empty() && ra.front() == '0') ra.remove_prefix(1);
    while (!rb.empty() && rb.front() == '0') rb.remove_prefix(1);
    // Without leading zeros the longer run is the larger number: "2" comes before "10" by length,
    // "12" before "15" by digits. Nothing is converted to an integer, so long runs cannot
    // overflow.
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ei;
    j = ej;
  }
  // At least one side is used up here. If both are, neither is less, as with "007" and "7".
  return a.size() - i < b.size() - j;
}

SortedDriveItem sortedDriveItem(DriveItem item) {
  // The key must be made before the item is moved from.
  std::string key = LowerUnicode(item.Name);
  return {std::move(item), std::move(key)};
}

bool driveItemBefore(const SortedDriveItem& a, const SortedDriveItem& b) {
  if (a.item.Folder != b.item.Folder) return a.item.Folder;
  return naturalLess(a.key, b.key);
}

void sortDriveItems(std::vector<SortedDriveItem>& items) {
  std::stable_sort(items.begin(), items.end(), driveItemBefore);
}

void mergeDriveItems(std::vector<SortedDriveItem>& sorted, std::vector<SortedDriveItem> batch) {
  sortDriveItems(batch);
  // Kept as an offset because the insert may reallocate and invalidate iterators.
  const auto middle = static_cast<std::ptrdiff_t>(sorted.size());
  sorted.insert(sorted.end(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  // inplace_merge keeps elements of the first range before equal ones of the second: stable.
  std::inplace_merge(sorted.begin(), sorted.begin() + middle, sorted.end(), driveItemBefore);
}

}  // namespace moxel::resolver
