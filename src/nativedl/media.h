// Media jobs: a video stream and a separate audio stream downloaded as two resumable parts
// and joined into one MP4. Private to nativedl.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nativedl/engine.h"
#include "nativedl/transfer.h"

namespace moxel::nativedl {

// True for the only schemes the transfer speaks.
bool IsWebAddress(std::string_view uri);
// "endereço não suportado: <the link with its secrets redacted>".
std::string UnsupportedAddress(std::string_view uri);

// The base name of a media job's files: the cleaned "out", else "video.mp4"; cut on a UTF-8
// boundary, its extension kept, so the longest derived name fits in 255 bytes.
std::string MediaBase(std::string_view out);
// The six part files: "<base>.<gid>.audio" and ".video", each also with ".baixando" and
// ".baixando.moxel", audio first.
std::array<std::string, 6> MediaPartPaths(const std::string& folder, const std::string& base,
                                          const std::string& gid);

struct MediaEnv {
  std::string gid;
  std::string folder;
  std::string out;           // option "out"
  std::string audio_uri;     // option "moxel-audio"
  std::string audio_header;  // option "moxel-audio-header", copied when the job starts
  TransferEnv video;         // the job's own transfer
  // Sets the job's total under the engine lock (the audio part's progress mirror).
  std::function<void(int64_t total)> set_total;
};

// Audio part, video part, join; on success the job's path, total and bytes are the joined
// file's. An error while the context is live removes the parts; a cancel keeps them.
Status RunMidia(const MediaEnv& env, const Context& ctx);

}  // namespace moxel::nativedl
