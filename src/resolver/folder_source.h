// Remote folders a pasted link may name (a shared Drive folder, a file-host folder, a web
// directory index), recognised and listed behind one interface so that the queue and the HTTP
// layer can be given another lister (a test's, or a later one) without knowing where the files
// come from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_texts.h"
#include "resolver/webdir.h"

namespace moxel::resolver {

class Mega;

// "o link não é uma pasta de servidor": the page is not a directory listing (nor a file-host
// folder). Callers decide by this kind, through any wrapping, never by the text.
inline constexpr ErrorKind kNotWebDir{"not a web directory"};
inline constexpr std::string_view kNotWebDirText = texts::kLinkNaoEPastaServidor;

// One file of a Drive folder tree.
struct GDriveItem {
  std::string ID;
  std::string Name;
  // Folder names from the listed folder (its own name first) down to the file's folder.
  std::vector<std::string> Path;
};

// A Drive folder tree listed flat.
struct GDriveFolder {
  // The folder's name, or its id when the name is unknown.
  std::string Name;
  // Ordered by folder path, then by name; .torrent files are left out.
  std::vector<GDriveItem> Items;
  // "/"-joined paths of subfolders that could not be listed, sorted.
  std::vector<std::string> Skipped;
  // The file cap was reached.
  bool Truncated = false;
  // How many .torrent files were met.
  int Torrents = 0;
};

// Every member may be called from any number of threads at once.
class FolderSource {
 public:
  virtual ~FolderSource() = default;

  // The folder id a Drive link names (surrounding blanks ignored), if any. Never fails.
  virtual std::optional<std::string> GDriveFolderID(std::string_view link) const = 0;
  // The Drive view link of a file id; the key under which the file's downloads are found.
  virtual std::string GDriveFileURL(std::string_view id) const = 0;
  // True for the folder or list link of a file host that has folders.
  virtual bool IsHostFolder(std::string_view link) const = 0;
  // True when the link may be a web directory index.
  virtual bool LooksLikeWebDirURL(std::string_view link) const = 0;

  // The whole tree below a Drive folder, or an error when the folder itself cannot be read or
  // `ctx` ends first.
  virtual Result<GDriveFolder> ListGDriveFolder(const Context& ctx, const std::string& id) = 0;
  // A file-host folder when IsHostFolder holds, else a web directory index; a page that is no
  // listing fails with kNotWebDir.
  virtual Result<WebDir> ListFolder(const Context& ctx, const std::string& link) = 0;
};

// The listers behind the real FolderSource (filehosts.h, gdrive.h).
class FileHosts;
class GDrive;

struct FolderSourceParts {
  // File-host folders and web directories.
  std::shared_ptr<FileHosts> hosts;
  // Drive folders.
  std::shared_ptr<GDrive> gdrive;
};

// The real FolderSource: the real link rules, listing through the given parts. A part left
// empty fails with a clear "ainda não disponível" message instead of pretending the folder is
// empty.
std::shared_ptr<FolderSource> NewFolderSource(FolderSourceParts parts);

// NewFolderSource with the program's own parts; the Drive part is ShippedGDrive(), asked for only
// when a Drive folder is listed.
std::shared_ptr<FolderSource> ShippedFolderSource();
// The same with MEGA folders listed through `mega` (a test's own, with its own cache).
std::shared_ptr<FolderSource> ShippedFolderSource(std::shared_ptr<Mega> mega);

// The link rules on their own, for callers that need no listing.
std::optional<std::string> GDriveFolderID(std::string_view link);
// The file id a Drive link names: a "/file/d/<id>" path, else (for a link that is no folder link)
// the "id" query value. Never fails.
std::optional<std::string> GDriveFileID(std::string_view link);
std::string GDriveFileURL(std::string_view id);
bool IsHostFolder(std::string_view link);
bool LooksLikeWebDirURL(std::string_view link);

}  // namespace moxel::resolver
