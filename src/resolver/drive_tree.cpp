// The browser's whole-tree operations: the background crawl, the search over held pages and the
// file list of a subtree.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

#include "resolver/drive_browser.h"
#include "resolver/drive_browser_internal.h"
#include "resolver/drive_fold.h"

namespace moxel::resolver {

namespace {

// Where the term next stands in the text at or after `from`, or npos. A plain find stops at every
// copy of the term's first byte and compares from there; for a long term glibc's memmem skips
// ahead through a table instead, which pays for the table it builds on each call. A short term
// skips little, and a plain find's byte scan is the faster way.
size_t FindFrom(std::string_view text, std::string_view term, size_t from) {
  constexpr size_t kSkipTableFrom = 8;
  if (term.size() < kSkipTableFrom) return text.find(term, from);
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, term.data(), term.size());
  if (at == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

DriveCrawl DriveBrowser::Crawl(const std::string& root, bool restart) {
  std::thread ended;
  DriveCrawl copy;
  {
    std::lock_guard lock(mu_);
    auto it = crawls_.find(root);
    if (closed_ || (it != crawls_.end() && (it->second->status.Running || !restart))) {
      if (it == crawls_.end()) return DriveCrawl{.Root = root};
      return it->second->status;
    }
    if (it != crawls_.end()) ended = std::move(it->second->thread);
    auto rec = std::make_shared<CrawlRecord>();
    rec->status = DriveCrawl{.Root = root, .Running = true, .Queued = 1};
    rec->ctx = Context::WithCancel(own_ctx_);
    crawls_[root] = rec;
    copy = rec->status;
    rec->thread = std::thread([this, rec] { RunCrawl(rec); });
  }
  // The previous crawl of this root has ended (it is not running); its thread is only leaving.
  if (ended.joinable()) ended.join();
  return copy;
}

std::pair<DriveCrawl, bool> DriveBrowser::CrawlStatus(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = crawls_.find(root);
  if (it == crawls_.end()) return {DriveCrawl{.Root = root}, false};
  return {it->second->status, true};
}

void DriveBrowser::StopCrawl(const std::string& root) {
  std::shared_ptr<CrawlRecord> rec;
  {
    std::lock_guard lock(mu_);
    if (auto it = crawls_.find(root); it != crawls_.end()) rec = it->second;
  }
  if (!rec) return;
  rec->ctx.Cancel();
  // Its workers only wait for pages, and those waits end with the context: the crawl finishes
  // at once, so the caller sees it stopped.
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [&] { return closed_ || !rec->status.Running; });
}

void DriveBrowser::RunCrawl(const std::shared_ptr<CrawlRecord>& rec) {
  std::mutex level_mu;
  std::unordered_set<std::string> taken{rec->status.Root};  // guarded by level_mu
  std::vector<std::string> level{rec->status.Root};
  while (!level.empty() && !rec->ctx.Done()) {
    std::vector<std::string> next;  // guarded by level_mu
    std::atomic<size_t> cursor{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < limits_.crawl_workers; ++i) {
      workers.emplace_back([&] {
        for (;;) {
          const size_t k = cursor.fetch_add(1);
          if (k >= level.size() || rec->ctx.Done()) return;
          auto page = Wait(rec->ctx, level[k]);
          if (rec->ctx.Done()) return;  // a stop does not count the folder
          std::vector<std::string> folders;
          {
            std::lock_guard lock(mu_);
            DriveCrawl& status = rec->status;
            ++status.Folders;
            if (!page) {
              ++status.Failed;
              continue;
            }
            if (page->Partial) ++status.Partial;
            for (const DriveItem& item : page->items()) {
              if (item.Folder) {
                folders.push_back(item.ID);
              } else {
                ++status.Files;
                status.Bytes += item.Size;
              }
            }
          }
          std::lock_guard lock(level_mu);
          for (std::string& id : folders) {
            if (taken.insert(id).second) next.push_back(std::move(id));
          }
        }
      });
    }
    for (std::thread& t : workers) t.join();
    {
      std::lock_guard lock(mu_);
      DriveCrawl& status = rec->status;
      const int64_t room = int64_t{limits_.crawl_folders} - status.Queued;
      if (static_cast<int64_t>(next.size()) > room) {
        next.resize(room > 0 ? static_cast<size_t>(room) : 0);
        status.Capped = true;
      }
      status.Queued += static_cast<int>(next.size());
    }
    level = std::move(next);
  }
  std::lock_guard lock(mu_);
  rec->status.Running = false;
  rec->status.Finished = NowMs();
  ended_cv_.notify_all();
}

std::pair<std::vector<DriveHit>, int> DriveBrowser::Search(const std::string& root,
                                                           std::string_view query, int limit) {
  const std::vector<std::string> terms = foldTerms(query);
  if (terms.empty()) return {{}, 0};
  std::string root_name;
  auto root_page = CachedFolded(root, &root_name);
  if (!root_page) return {{}, 0};

  // The folders met so far in walk order, each naming its parent, so a path is built only for a
  // folder holding a hit. The entries point into pages that `held` keeps alive.
  struct Folder {
    const DriveItem* item;
    size_t parent;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  const DriveItem root_item{root, root_name, true, 0};
  std::vector<DriveItems> held;
  std::vector<Folder> folders{{&root_item, kNone}};
  std::unordered_set<std::string_view> visited{root};
  const auto path_to = [&](size_t k) {
    std::vector<DriveItem> path;
    for (; k != kNone; k = folders[k].parent) {
      path.push_back({folders[k].item->ID, folders[k].item->Name, true, 0});
    }
    std::reverse(path.begin(), path.end());
    return path;
  };
  std::vector<DriveHit> hits;
  int searched = 0;
  for (size_t k = 0; k < folders.size(); ++k) {
    auto page = k == 0 ? std::move(root_page) : CachedFolded(folders[k].item->ID);
    // An uncached folder hides its subtree: the search never loads anything.
    if (!page) continue;
    ++searched;
    const auto& [entries, folded] = *page;
    held.push_back(entries);
    const std::vector<DriveItem>& items = *held.back();
    // The entries whose name holds the first term, then checked for every term, in page order.
    std::vector<DriveItem> path;
    size_t from = 0, next_entry = 0;
    while (static_cast<int>(hits.size()) < limit) {
      const size_t at = FindFrom(folded->text, terms.front(), from);
      if (at == std::string::npos) break;
      const size_t i = folded->entryAt(at, next_entry);
      if (matchTerms(folded->name(i), terms)) {
        if (path.empty()) path = path_to(k);
        hits.push_back({items[i], path});
      }
      next_entry = i + 1;
      from = next_entry < folded->size() ? folded->starts[next_entry] : folded->text.size();
    }
    for (const uint32_t i : folded->folders) {
      const DriveItem& item = items[i];
      if (visited.insert(item.ID).second) folders.push_back({&item, k});
    }
  }
  return {std::move(hits), searched};
}

Result<DriveFileList> DriveBrowser::DriveFiles(const Context& ctx, const std::string& id,
                                               std::vector<std::string> path) {
  struct Node {
    std::string id;
    std::vector<std::string> path;
  };
  DriveFileList out;
  std::unordered_set<std::string> taken{id};
  std::deque<Node> queue;
  queue.push_back({id, std::move(path)});
  bool root = true;
  while (!queue.empty()) {
    Node node = std::move(queue.front());
    queue.pop_front();
    auto page = Wait(ctx, node.id);
    if (!page) {
      // A list cut short by the caller's limit is no list: the caller would queue part of a tree
      // and call it done.
      if (root || ctx.Done()) return Fail(page.error());
      ++out.skipped;
      continue;
    }
    root = false;
    for (const DriveItem& item : page->items()) {
      if (!item.Folder) {
        out.items.push_back({item.ID, item.Name, node.path});
        if (static_cast<int>(out.items.size()) >= limits_.list_files) {
          out.capped = true;
          return out;
        }
        continue;
      }
      if (taken.contains(item.ID)) continue;
      if (static_cast<int>(taken.size()) >= limits_.list_folders) {
        out.capped = true;
        continue;
      }
      taken.insert(item.ID);
      std::vector<std::string> sub = node.path;
      sub.push_back(item.Name);
      queue.push_back({item.ID, std::move(sub)});
    }
  }
  return out;
}

}  // namespace moxel::resolver
