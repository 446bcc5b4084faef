#include "resolver/source_kind.h"

#include <string>

#include "base/unicode.h"
#include "resolver/hosts.h"
#include "resolver/spec.h"
#include "social/site.h"

namespace moxel::resolver {

std::string_view DetectSourceKind(std::string_view link) {
  const std::string lower = ToLower(link);
  if (lower.starts_with("magnet:")) return kKindMagnet;
  if (lower.starts_with("smb://")) return kKindSmb;
  if (lower.ends_with(".torrent")) return kKindTorrent;
  // Anywhere in the link, not only in its host: the kind only picks a resolver, and the link
  // still passes the address guard before anything is fetched.
  if (lower.find(std::string(kArchiveDomain) + "/details/") != std::string::npos) {
    return kKindArchiveDetails;
  }
  if (lower.find(kGDriveWebHost) != std::string::npos) return kKindGDrive;
  // Site detection reads the link as typed: its own host matching ignores case.
  if (!social::Site(link).empty()) return kKindSocial;
  if (std::string_view host_kind = HostKind(link); !host_kind.empty()) return host_kind;
  return kKindHttp;
}

}  // namespace moxel::resolver
