/*
 * Turns the outcome of opening the log into a writer, so a caller gets no error.
 */
#include "app/log_file.h"

#include "base/log.h"

namespace moxel::app {

LogWriter LogToFile(const config::Config& cfg) {
  if (auto opened = log::Init(cfg.DataDir); !opened) {
    MOXEL_LOG("log: {}", opened.error().Text());
    return LogWriter{};
  }
  return LogWriter{.fd = log::Fd()};
}

}  // namespace moxel::app
