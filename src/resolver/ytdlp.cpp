#include "resolver/ytdlp.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "extbin/extbin.h"

namespace moxel::resolver {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// How a run that produced no usable answer ended, for the error text. An overflow comes first:
// the output was cut, whatever yt-dlp said about it. Then yt-dlp's own last words when it left
// any, else the way it stopped.
std::string RunFailure(const ProcessResult& run, size_t stdout_cap) {
  if (run.out_overflow) return fmt::format("output larger than {} bytes", stdout_cap);
  const std::string_view err = TrimAscii(run.err);
  if (!err.empty()) return std::string(err);
  if (run.signal != 0) return fmt::format("killed by signal {}", run.signal);
  return fmt::format("exit status {}", run.exit_code);
}

}  // namespace

Result<std::string> findYtDlp(const YtDlpSearch& search) {
  if (auto found = extbin::Find({"yt-dlp", "yt_dlp"})) return *found;
  for (const std::string& path : search.fixed_paths) {
    if (IsExecutableFile(path)) return path;
  }
  return Fail(extbin::kProgramaNaoEncontrado, std::string(kYtDlpNotFound));
}

Result<YtDlpLink> ResolveViaYtDlp(const Context& ctx, const std::string& link,
                                  const YtDlpSearch& search) {
  auto program = findYtDlp(search);
  if (!program) return std::unexpected(program.error());

  // "--" before the link: a pasted link starting with "-" must never be read as an option.
  ProcessOptions options(
      {*program, "-g", "--no-playlist", "--no-warnings", "--get-filename", "--", link},
      kYtDlpURLOutputCap, kYtDlpStderrTail);
  auto run = RunProcess(ctx, options);
  if (!run) return FailWrap(run, "yt-dlp");
  if (!run->Succeeded()) {
    return Fail(fmt::format("yt-dlp: {}", RunFailure(*run, kYtDlpURLOutputCap)));
  }

  const std::string_view out = TrimAscii(run->out);
  if (out.empty()) return Fail(fmt::format("yt-dlp returned no URL for: {}", link));
  YtDlpLink result;
  const size_t first_end = out.find('\n');
  result.direct_url = std::string(TrimAscii(out.substr(0, first_end)));
  if (first_end != std::string_view::npos) {
    std::string_view rest = out.substr(first_end + 1);
    result.filename = std::string(TrimAscii(rest.substr(0, rest.find('\n'))));
  }
  return result;
}

Result<std::string> CheckYtDlpVersion(const YtDlpSearch& search,
                                      std::chrono::milliseconds timeout) {
  auto program = findYtDlp(search);
  if (!program) return std::unexpected(program.error());

  const Context ctx = Context::WithTimeout(Context::Background(), timeout);
  auto run = RunProcess(
      ctx, ProcessOptions({*program, "--version"}, kYtDlpVersionOutputCap, kYtDlpStderrTail));
  if (!run) return FailWrap(run, "yt-dlp --version");
  if (!run->Succeeded()) {
    return Fail(fmt::format("yt-dlp --version: {}", RunFailure(*run, kYtDlpVersionOutputCap)));
  }
  return std::string(TrimAscii(run->out));
}

}  // namespace moxel::resolver
