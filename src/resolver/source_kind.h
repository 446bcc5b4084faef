// Names the kind of source a pasted link belongs to; the queue stores it with the download.
#pragma once

#include <string_view>

namespace moxel::resolver {

// One of the 13 source kinds of spec.h. Pure and never fails: anything unrecognised is
// "http". Tests run in order on the lower-cased link, the first that holds deciding: a
// "magnet:" or "smb://" prefix, a ".torrent" suffix (of the whole link, query included), the
// Internet Archive domain followed by "/details/" and Drive's web host anywhere in the link,
// a social-media site (checked before the file hosts, so a link that is both is "social"),
// then the file hosts.
std::string_view DetectSourceKind(std::string_view link);

}  // namespace moxel::resolver
