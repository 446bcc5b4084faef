// The one process-wide log: plain lines "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message"
// appended to <DataDir>/logs/moxel-downloader.log. No levels, no rotation.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace moxel::log {

// Creates <data_dir>/logs and opens the log file for appending. Until it
// succeeds, lines go to standard error.
Status Init(const std::filesystem::path& data_dir);
// The log file's descriptor (standard error before Init), so a child process's
// output can go to the same file.
int Fd();
// Writes one whole line with one write call; lines of concurrent writers never mix.
void Write(std::string_view source_file, int line, std::string_view message);
// Closes the file; later lines go to standard error again. For tests.
void Reset();

}  // namespace moxel::log

// MOXEL_LOG("fmt {}", args...) — formats with fmt and logs with the caller's file and line.
#define MOXEL_LOG(...) ::moxel::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
