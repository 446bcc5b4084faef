// The browser's private records, shared by its page side (drive_browser.cpp) and its tree side
// (drive_tree.cpp). Not for other components.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "resolver/drive_browser.h"
#include "resolver/drive_order.h"

namespace moxel::resolver {

// A page's folded names in one buffer, each followed by '\n' (never part of a folded name, nor of
// a search term), so a search scans a page with one find per term rather than one per entry, and
// touches the entries themselves only for folders and hits.
struct FoldedPage {
  std::string text{};
  std::vector<uint32_t> starts{};   // where each entry's name begins in `text`, in page order
  std::vector<uint32_t> folders{};  // the indexes of the entries that are folders

  size_t size() const { return starts.size(); }
  // The entry's folded name, without its '\n'.
  std::string_view name(size_t i) const;
  // The index of the entry whose name holds the position, which lies in entry `first` or after
  // it. Steps from `first`: a search reads a page front to back, so the steps over a page add up
  // to its entries at most.
  size_t entryAt(size_t at, size_t first) const;
};

struct DriveBrowser::PageState {
  DrivePage page{};
  FoldedNames folded{};  // foldText of each entry's name
  bool loading = false;  // a load is queued or running
  uint64_t gen = 0;      // moves on every change, for waiters
  uint64_t used = 0;     // the browser's tick of the last lookup
  bool prefetched = false;
  std::weak_ptr<LoadJob> queued{};  // the load while it waits for a worker
  // A running load's entries: the sorted list so far and the batches that came after it. They
  // become `page.Items` only when someone reads the page (`unpublished`), so a load nobody watches
  // copies its list once, not once per batch of 30.
  std::vector<SortedDriveItem> sorted{};
  std::vector<SortedDriveItem> pending{};
  bool unpublished = false;
};

struct DriveBrowser::LoadJob {
  std::shared_ptr<PageState> st{};
  std::string id{};
  bool keep = false;        // the old page stays visible until the end
  bool foreground = false;  // its subfolders are prefetched when it ends
  bool in_foreground_queue = false;
  Context ctx = Context::Background();  // made when queued: the queue time counts
};

struct DriveBrowser::CrawlRecord {
  DriveCrawl status{};
  Context ctx = Context::Background();
  std::thread thread{};
};

// The folded names of a page's entries.
std::shared_ptr<const FoldedPage> foldItems(const std::vector<DriveItem>& items);

}  // namespace moxel::resolver
