/*
 * Picks the lister that fits a link and flattens its answer into one list of files. The link is
 * trimmed, then tested as a share, as a Drive folder and finally as a host folder or web
 * directory; the first match decides. Each branch that lists something fills the same vector,
 * which leaves through one cleaning step that fixes names and drops unusable entries. A lister's
 * error is returned at once, with no files.
 */
#include "sources/listar.h"

#include "base/filename.h"
#include "base/text.h"
#include "resolver/folder_source.h"
#include "router/router.h"
#include "smbfs/smbfs.h"

namespace moxel::sources {
namespace {

bool DownloadableLink(std::string_view url) {
  const std::string lower = LowerAscii(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.starts_with("smb://");
}

// The one exit of every listing: names become file names and links downloads later, and Drive
// and share listings do not pass the web listings' sanitizer.
std::vector<ArquivoFonte> Cleaned(std::vector<ArquivoFonte> files) {
  std::vector<ArquivoFonte> kept;
  kept.reserve(files.size());
  for (ArquivoFonte& f : files) {
    // Cleaning comes before the empty test because it can itself empty a name: ".." is left out,
    // while "..\..\c.sfc" stays as "c.sfc".
    f.Nome = SafeBase(f.Nome);
    if (f.Nome.empty() || !DownloadableLink(f.URL)) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

}  // namespace

Result<Arquivos> ListarFonte(const Context& ctx, const std::string& raw_link, smbfs::Layer& smb,
                             resolver::FolderSource& folders) {
  const std::string link(TrimAscii(raw_link));
  std::vector<ArquivoFonte> files;
  if (smbfs::LooksSMB(link)) {
    auto dir = smb.List(ctx, link);
    if (!dir) return Fail(dir.error());
    if (dir->File) {
      // A link to a single file gets no category, unlike the entries of a folder, whose paths are
      // looked up.
      files.push_back({.URL = dir->File->URL, .Nome = dir->File->Name, .Size = dir->File->Size});
    } else {
      for (smbfs::Item& item : dir->Items) {
        files.push_back({.URL = std::move(item.URL),
                         .Nome = std::move(item.Name),
                         .Cat = router::SystemFromPath(item.Path),
                         .Size = item.Size});
      }
    }
  } else if (auto id = folders.GDriveFolderID(link)) {
    auto tree = folders.ListGDriveFolder(ctx, *id);
    if (!tree) return Fail(tree.error());
    for (resolver::GDriveItem& item : tree->Items) {
      // No size is set in this branch or the web one, so it stays 0, the mark for unknown.
      files.push_back({.URL = folders.GDriveFileURL(item.ID),
                       .Nome = std::move(item.Name),
                       .Cat = router::SystemFromPath(item.Path)});
    }
  } else if (!folders.IsHostFolder(link) && !folders.LooksLikeWebDirURL(link)) {
    // An absent list, which callers can tell from the empty list of a folder without files. No
    // lister is called on this path.
    return Arquivos{};
  } else {
    auto dir = folders.ListFolder(ctx, link);
    if (!dir) return Fail(dir.error());
    for (resolver::WebDirItem& item : dir->Items) {
      files.push_back({.URL = std::move(item.URL),
                       .Nome = std::move(item.Name),
                       .Cat = router::SystemFromPath(item.Path)});
    }
  }
  return Arquivos(Cleaned(std::move(files)));
}

}  // namespace moxel::sources
