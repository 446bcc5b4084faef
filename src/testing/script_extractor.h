// A social-media extractor backed by a shell script the test writes, run the way the yt-dlp
// manager runs yt-dlp: as a child process, killed when the context ends, its output capped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "social/extrator.h"

namespace moxel::testing {

class ScriptExtractor : public social::Extrator {
 public:
  // The script must be executable (with its own "#!" line); it is run as
  // `<script> -- <link>` and its standard output is the document.
  explicit ScriptExtractor(std::filesystem::path script, size_t max_output = size_t{1} << 20);

  // Errors: the run's own (a cancel or deadline keeps its kind), "output larger than %d bytes",
  // or, for a non-zero exit, the script's standard error trimmed ("exit status %d" when empty).
  Result<std::string> Extrair(const Context& ctx, const std::string& link) override;

 private:
  std::filesystem::path script_;
  size_t max_output_;
};

// Writes an executable /bin/sh script: a line that sets PATH to the system folders (tests point
// PATH at a temporary folder of fake programs), then `body`.
void WriteShellScript(const std::filesystem::path& path, std::string_view body);

// A shell line that records the script's own pid in `file`. The file appears whole (written
// beside it, then renamed), so a test may read it as soon as it exists.
std::string RecordPidLine(const std::filesystem::path& file);

// The pid recorded in `file`, waiting up to `limit` for the file to appear; -1 when it does not.
pid_t WaitForPid(const std::filesystem::path& file,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// True when no process, zombie included, has this pid.
bool ProcessGone(pid_t pid);

}  // namespace moxel::testing
