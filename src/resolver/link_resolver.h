// The front door of link resolution: one pasted link in, one download Spec out. Magnets,
// .torrent links, SMB links and plain web links resolve here at once; social posts go through
// the registered extractor; everything service-specific goes to the slot that service fills in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "resolver/guard.h"
#include "resolver/spec.h"
#include "resolver/ytdlp.h"
#include "social/plano.h"

namespace moxel::resolver {

// One service's resolver: context, link as pasted, category key ("" for none).
using KindResolver = std::function<Result<Spec>(const Context& ctx, const std::string& link,
                                                const std::string& category)>;

// The Drive pieces the dispatch needs. Empty finders find nothing.
struct DriveLinks {
  // The file id or folder id a Drive link names, if any. They never fail.
  std::function<std::optional<std::string>(std::string_view link)> file_id;
  std::function<std::optional<std::string>(std::string_view link)> folder_id;
  // Context, link as pasted, the file id found in it.
  std::function<Result<Spec>(const Context& ctx, const std::string& link,
                             const std::string& file_id)>
      resolve_file;
};

// The slots run on many resolution tasks at once, so whatever fills them must be thread-safe.
struct LinkResolverOptions {
  AddressGuard guard;
  YtDlpSearch ytdlp;
  // Links of the six file-host kinds (mega, gofile, dropbox, pixeldrain, mediafire, onedrive).
  KindResolver host;
  // Internet Archive item pages; the category picks the files.
  KindResolver archive;
  DriveLinks gdrive;
};

// Immutable after construction; every member may run on any number of threads at once.
class LinkResolver {
 public:
  explicit LinkResolver(LinkResolverOptions options);

  // The Spec of one link. The link passes the address guard first; the guard's errors and those
  // of the service slots come back unchanged, so their service prefixes stay intact. An empty
  // slot fails with "site não suportado: <link>". Every FilenameHint returned, the extras' too,
  // has been through SafeBase.
  Result<Spec> ResolveForCategory(const Context& ctx, const std::string& link,
                                  const std::string& category) const;
  Result<Spec> Resolve(const Context& ctx, const std::string& link) const;

  // The guard this resolver checks links with, for whoever else fetches addresses from outside
  // on its behalf.
  const AddressGuard& Guard() const { return options_.guard; }

 private:
  Result<Spec> Dispatch(const Context& ctx, std::string_view kind, const std::string& link,
                        const std::string& category) const;
  Result<Spec> ResolveDrive(const Context& ctx, const std::string& link) const;

  LinkResolverOptions options_;
};

// The LinkResolver the program ships: the system's name lookup and yt-dlp search. The service
// slots are filled in here as each service's resolver is built; until then they are empty. Of the
// file hosts, MEGA resolves (through ShippedMega()); the others fail as unsupported.
LinkResolver ShippedLinkResolver();

// A Spec of kind "torrent" for a magnet link (any case) or a link ending in ".torrent", keeping
// the link exactly as given; anything else fails with "not a magnet or torrent URL: <link>".
Result<Spec> ResolveMagnet(const std::string& link);

// The last element of the link's percent-decoded path, trailing slashes ignored; "" for an empty
// path, "." or "/", and for a link that does not parse. Raw: ".." passes, so the caller
// sanitizes it.
std::string filenameFromURL(std::string_view link);

// The Spec of a social-media post link: the item the link names, or, without an item fragment,
// the first item with every other one as an extra whose OriginalURL names it. The extractor's
// errors come back unchanged.
Result<Spec> resolveSocial(const Context& ctx, const std::string& link);

// A Spec of kind "social" for one planned item.
Spec specSocial(const social::Arquivo& item, const std::string& original_url);

}  // namespace moxel::resolver
