// The desktop program's log: <DataDir>/logs/moxel-downloader.log, which also takes the output of
// child programs the back end starts.
#pragma once

#include "config/config.h"

namespace moxel::app {

// Where a child program's output goes. Does not own the descriptor, which stays open for the
// life of the process.
struct LogWriter {
  int fd = -1;  // -1: the output is discarded

  bool Discards() const { return fd < 0; }
};

// Points the process-wide logger at the log file (folder 0755, file 0644, appended) and returns
// the file as the writer. When the folder or the file cannot be made, the logger keeps writing to
// standard error, the failure is logged there, and the writer discards.
LogWriter LogToFile(const config::Config& cfg);

}  // namespace moxel::app
