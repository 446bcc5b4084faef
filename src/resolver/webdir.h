// The one record of a listed remote folder (web directories, file-host folders, MEGA folders),
// so that every caller handles every kind of folder alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxel::resolver {

// One file of a listing.
struct WebDirItem {
  // What downloads or resolves the file: a web directory's file address, or the link the file
  // host's resolver accepts.
  std::string URL;
  // The file name, unescaped and passed through SafeBase; "" when the remote name gave nothing
  // usable (the download then names the file itself).
  std::string Name;
  // Folder names from the listed folder down to the file's folder. Path[0] is always the
  // listing's Name, also for a file directly in the listed folder.
  std::vector<std::string> Path;
};

// A folder of a listing that could not be read completely.
struct WebDirSkip {
  // The "/"-joined sanitized folder path, the listing's Name first.
  std::string Path;
  // Why: the error met, or the limit that stopped the walk there.
  std::string Error;
};

// One listed remote folder.
struct WebDir {
  WebDir() = default;
  // The listing's display name, sanitized like every other remote name.
  explicit WebDir(std::string_view name);

  // The only way listers add files. The name and every folder element pass SafeBase, and
  // folder elements that come out empty ("..", ".", "") are dropped, so a listing can never
  // steer a file outside the folder it is saved under. `subfolders` runs from just below the
  // listed folder down to the file's folder.
  void Add(std::string url, std::string_view name, const std::vector<std::string>& subfolders);
  // Records a folder (given like Add's `subfolders`; empty for the listed folder itself) whose
  // contents are missing from Items in whole or in part.
  void Skip(const std::vector<std::string>& subfolders, std::string error);

  std::string Name;
  // Every file found, in the order found.
  std::vector<WebDirItem> Items;
  // A limit stopped the listing before everything was seen; Items still holds what was found.
  bool Truncated = false;
  // Folders the lister could not read completely, in the order met. A listing may be
  // incomplete without being Truncated: these say where.
  std::vector<WebDirSkip> Skipped;
};

}  // namespace moxel::resolver
