// The system's own yt-dlp, used for Drive links that carry no file id and for the version shown
// by the health probe. This search never looks at the yt-dlp manager's private copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::resolver {

// The web interface matches this text word for word, so it must not change.
inline constexpr std::string_view kYtDlpNotFound =
    "yt-dlp not found: install with: pip install yt-dlp, or place it in the bin folder next to "
    "quorlin";

// Output limits: yt-dlp prints what the remote site sends it, so nothing it writes is held
// without bound. "-g" prints two short lines and "--version" one; stderr is kept only for its
// final "ERROR:" lines.
inline constexpr size_t kYtDlpURLOutputCap = size_t{1} << 20;
inline constexpr size_t kYtDlpVersionOutputCap = size_t{64} << 10;
inline constexpr size_t kYtDlpStderrTail = size_t{64} << 10;

// The health probe holds a lock across the version check, so a hung yt-dlp must not stall it.
inline constexpr std::chrono::milliseconds kYtDlpVersionTimeout = std::chrono::seconds(10);

// Where yt-dlp is looked for after the folders beside the executable and PATH.
struct YtDlpSearch {
  // Tried in order; the first existing executable file wins.
  std::vector<std::string> fixed_paths = {"/usr/local/bin/yt-dlp", "/usr/bin/yt-dlp"};
};

// "yt-dlp" or "yt_dlp" beside the executable or on PATH, then the fixed paths. Fails with
// kYtDlpNotFound, of kind extbin::kProgramaNaoEncontrado.
Result<std::string> findYtDlp(const YtDlpSearch& search = {});

struct YtDlpLink {
  std::string direct_url;  // first line of "yt-dlp -g"; not checked here
  std::string filename;    // second line, "" when absent; raw, not yet a safe file name
};

// Asks yt-dlp for the direct address and file name of a link. The run ends (and yt-dlp is
// killed) when the context does. Errors: "yt-dlp: <its stderr, trimmed>" or "yt-dlp: <how the
// run failed>" (keeping a cancel or deadline kind), "yt-dlp: output larger than 1048576 bytes",
// "yt-dlp returned no URL for: <link>", or findYtDlp's error.
Result<YtDlpLink> ResolveViaYtDlp(const Context& ctx, const std::string& link,
                                  const YtDlpSearch& search = {});

// "yt-dlp --version", trimmed. The run is killed after `timeout`; failures read
// "yt-dlp --version: <cause>", a time-out keeping the deadline kind.
Result<std::string> CheckYtDlpVersion(const YtDlpSearch& search = {},
                                      std::chrono::milliseconds timeout = kYtDlpVersionTimeout);

}  // namespace moxel::resolver
