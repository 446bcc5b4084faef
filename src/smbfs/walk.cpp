// The walk of List: the file an address names, or every file below its folder, breadth first.

#include <algorithm>
#include <deque>

#include "smbfs/share.h"

namespace moxel::smbfs {
namespace {

constexpr int kMaxDepth = 8;
constexpr size_t kMaxFolders = 2000;
constexpr size_t kMaxFiles = 20000;

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Names that cannot address a file (a server may send them) and the ones a user never wants.
bool Skipped(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return true;
  }
  return name.front() == '.' || name == "$RECYCLE.BIN" || name == "System Volume Information";
}

Error Classified(const Error& err) {
  const int code = ErrnoOf(err);
  if (isAuthError(code)) return AuthRequired();
  if (isNotFound(code)) return NotFound();
  return err;
}

struct Folder {
  std::string path;
  std::vector<std::string> names;
  int depth = 0;
};

}  // namespace

Status ListShare(const Context& ctx, Share& share, const Target& target, Dir& out) {
  const std::string root_name(target.Path.empty() ? target.Share : LastElement(target.Path));
  out = Dir{};
  if (!target.Path.empty()) {
    auto st = share.Stat(target.Path);
    if (!st) return std::unexpected(Classified(st.error()));
    if (!st->is_dir) {
      Target file = target;
      file.Pass.clear();
      const size_t slash = target.Path.rfind('/');
      const std::string folder =
          slash == std::string::npos ? "/" : std::string(LastElement(target.Path.substr(0, slash)));
      out.Name = root_name;
      out.File = Item{.URL = file.URL(), .Name = root_name, .Path = {folder}, .Size = st->size};
      return {};
    }
  }
  out.Name = root_name;
  std::deque<Folder> queue{Folder{target.Path, {root_name}, 0}};
  size_t queued = 0;
  while (!queue.empty()) {
    if (auto err = ctx.Err(); !err) return err;
    Folder folder = std::move(queue.front());
    queue.pop_front();
    auto entries = share.ReadDir(folder.path);
    // A read the cancel could not interrupt still ends the walk.
    if (auto err = ctx.Err(); !err) return err;
    if (!entries) {
      if (folder.depth == 0) return std::unexpected(Classified(entries.error()));
      // Only a folder the user may not open, or one gone meanwhile, is left out; a dropped
      // connection would otherwise pass a partial listing off as the whole folder.
      const int code = ErrnoOf(entries.error());
      if (isAuthError(code) || isNotFound(code)) continue;
      return std::unexpected(entries.error());
    }
    std::sort(entries->begin(), entries->end(),
              [](const ShareEntry& a, const ShareEntry& b) { return a.name < b.name; });
    for (const ShareEntry& entry : *entries) {
      if (Skipped(entry.name)) continue;
      const std::string path = JoinSharePath(folder.path, entry.name);
      if (entry.is_dir) {
        if (folder.depth + 1 > kMaxDepth || queued >= kMaxFolders) {
          out.Truncated = true;
          continue;
        }
        ++queued;
        std::vector<std::string> names = folder.names;
        names.push_back(entry.name);
        queue.push_back(Folder{path, std::move(names), folder.depth + 1});
        continue;
      }
      Target file = target;
      file.Pass.clear();
      file.Path = path;
      out.Items.push_back(
          Item{.URL = file.URL(), .Name = entry.name, .Path = folder.names, .Size = entry.size});
      if (out.Items.size() >= kMaxFiles) {
        out.Truncated = true;
        return {};
      }
    }
  }
  return {};
}

}  // namespace moxel::smbfs
