// The pure pieces of a Drive API listing: query texts and addresses, reply decoding, entry
// classification and the cutting of creation-time ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "resolver/gdrive_types.h"

namespace moxel::resolver {

inline constexpr std::string_view kGDriveFastFields =
    "nextPageToken,files(id,name,mimeType,size,createdTime,shortcutDetails)";

// How one item of a listing becomes an entry: a shortcut stands for its target under its own
// name; a folder is a folder; any other Drive-made type is left out; the rest are files.
std::optional<gdriveEntry> classifyGDriveItem(std::string id, std::string name,
                                              std::string_view mime, std::string_view size_text);
std::optional<gdriveEntry> entry(const gdriveFastFile& file);

// Lenient decoding (any key case, unknown keys ignored); a wrong shape fails.
Result<gdriveFastPageResp> decodeGDriveFastPage(const Json& doc);
Result<gdriveAPIFile> decodeGDriveAPIFile(const Json& doc);

// "'<id>' in parents and trashed = false", the id quoted as a literal of the query language.
std::string gdriveBaseQuery(std::string_view folder_id);
// The base query limited to the slice's creation times.
std::string gdriveSliceQuery(std::string_view base, const gdriveSlice& slice);
// The address of one listing request, parameters sorted by name.
std::string gdriveFastQueryURL(std::string_view api_base, std::string_view key, std::string_view q,
                               std::string_view order, int page_size, std::string_view token);

// The creation time of the first or the last file; nothing for an empty list or bad text.
std::optional<GDriveTime> gdriveCreated(const std::vector<gdriveFastFile>& files, bool last);
// `parts` slices of equal width from `from` to `to`, the last ending exactly at `to`; one slice
// when a part would be narrower than 1 ms.
std::vector<gdriveSlice> splitSlice(GDriveTime from, GDriveTime to, int parts);

}  // namespace moxel::resolver
