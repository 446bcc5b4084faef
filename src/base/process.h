// Runs a child program with an argument vector (never through a shell), keeps its standard
// output and standard error apart, bounds both, and never lets the child outlive the call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel {

struct ProcessOptions {
  // Both limits are required: a child's output comes from outside, so every caller must decide
  // how much of it may be held in memory.
  ProcessOptions(std::vector<std::string> program_and_args, size_t max_stdout, size_t max_stderr)
      : argv(std::move(program_and_args)), stdout_cap(max_stdout), stderr_tail(max_stderr) {}

  // argv[0] is the path of the program; it is not searched for in PATH.
  std::vector<std::string> argv;
  // Standard output beyond this many bytes kills the child (see ProcessResult::out_overflow).
  size_t stdout_cap;
  // Only the last this many bytes of standard error are kept; the child runs on.
  size_t stderr_tail;
  // "NAME=value" entries; each replaces an inherited variable of the same name.
  std::vector<std::string> env_extra;
  // False starts the child with env_extra alone.
  bool inherit_env = true;
  // Written to the child's standard input, which is then closed. Without it the child reads
  // /dev/null. Secrets go here rather than into argv, which any local user can read.
  std::optional<std::string> stdin_data;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, or 0
  std::string out;     // standard output, at most stdout_cap bytes
  std::string err;     // the last stderr_tail bytes of standard error
  // The child wrote more than stdout_cap bytes and was killed for it: `out` holds the first
  // stdout_cap bytes only and must not be taken as the child's whole answer.
  bool out_overflow = false;

  // Exited by itself with status 0 and within its output cap.
  bool Succeeded() const { return exit_code == 0 && signal == 0 && !out_overflow; }
};

// Starts argv[0] in a process group of its own and waits for it. A non-zero exit is not an
// error: the result says how the child ended. Errors are a failure to start or to wait, and the
// Context ending first; then the whole process group is killed and the error keeps the
// Context's kind (kCancelled or kDeadlineExceeded). Before returning, the call always kills
// what is left of the child's process group and reaps the child, so no background helper the
// child started survives it. Error texts name argv[0] only: later arguments may hold links.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

// A long-running child that SpawnDaemon started. The caller owns both descriptors and must reap
// the child (through the pidfd) once it ends.
struct SpawnedChild {
  pid_t pid = -1;
  // Refers to this very child even after its pid is reused, so signals sent through it cannot
  // reach another process.
  int pidfd = -1;
  // Read end (close-on-exec) of the one pipe that takes the child's standard output and standard
  // error. Keep reading it: a child whose pipe fills up blocks.
  int output_fd = -1;
};

// Starts `path` with `args` (the child's argv[0] is `path`; no shell, no PATH search) and returns
// without waiting. The child gets what RunProcess children get (its own process group, an empty
// signal mask, default signal dispositions, no descriptor of ours beyond 0-2) and reads
// /dev/null. Errors: "<path>: start: …", "pidfd_open: …" (the child is then killed and reaped).
Result<SpawnedChild> SpawnDaemon(const std::string& path, const std::vector<std::string>& args);

}  // namespace moxel
