#include "testing/script_extractor.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "testing/file_helpers.h"

namespace moxel::testing {

namespace {

constexpr size_t kStderrTail = size_t{64} << 10;

// Single-quoted for /bin/sh; a quote inside ends the quoting, is escaped, and reopens it.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ScriptExtractor::ScriptExtractor(std::filesystem::path script, size_t max_output)
    : script_(std::move(script)), max_output_(max_output) {}

Result<std::string> ScriptExtractor::Extrair(const Context& ctx, const std::string& link) {
  auto run =
      RunProcess(ctx, ProcessOptions({script_.string(), "--", link}, max_output_, kStderrTail));
  if (!run) return std::unexpected(run.error());
  if (run->out_overflow) return Fail(fmt::format("output larger than {} bytes", max_output_));
  if (!run->Succeeded()) {
    const std::string_view err = TrimAscii(run->err);
    if (!err.empty()) return Fail(std::string(err));
    if (run->signal != 0) return Fail(fmt::format("killed by signal {}", run->signal));
    return Fail(fmt::format("exit status {}", run->exit_code));
  }
  return std::move(run->out);
}

void WriteShellScript(const std::filesystem::path& path, std::string_view body) {
  WriteBytes(path, fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\n{}", body), 0755);
}

std::string RecordPidLine(const std::filesystem::path& file) {
  const std::string target = ShellQuote(file.string());
  const std::string aside = ShellQuote(file.string() + ".tmp");
  return fmt::format("echo $$ > {} && mv {} {}\n", aside, aside, target);
}

pid_t WaitForPid(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      const std::string text = ReadBytes(file);
      try {
        return static_cast<pid_t>(std::stoi(text));
      } catch (const std::exception&) {
        return -1;
      }
    }
    if (std::chrono::steady_clock::now() >= give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ProcessGone(pid_t pid) {
  // 0 and negative pids name process groups, which kill() would probe instead.
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace moxel::testing
