// What the queue's torrent entry points write into a row, shared with the HTTP layer and tests.
#pragma once

#include <string_view>

namespace moxel::queue {

// Link and placeholder file name of a row made from an uploaded .torrent file.
inline constexpr std::string_view kUploadLink = "torrent://upload";
inline constexpr std::string_view kUploadPlaceholder = "Carregando torrent…";
// The engine never listed the files of a torrent job.
inline constexpr std::string_view kNoTorrentFileList = "cannot read torrent file list";

}  // namespace moxel::queue
