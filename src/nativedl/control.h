// The resume control file beside a ranged job's data file: "<path>.moxel", compact JSON with the
// link, the total size and each segment's written bytes. Private to nativedl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "nativedl/engine.h"

namespace moxel::nativedl {

inline constexpr std::string_view kControlSuffix = ".moxel";

struct Segment {
  int64_t start = 0;
  int64_t end = 0;   // exclusive
  int64_t done = 0;  // bytes written from start on

  int64_t Remaining() const { return end - start - done; }
};

struct Control {
  std::string uri;
  int64_t total = 0;
  std::vector<Segment> segments;
};

// Reads and checks "<path>.moxel": every segment within the file, in order, with 0 <= done <=
// end - start. Anything else is "controle inválido".
Result<Control> LoadControl(const std::string& path);

// Writes "<path>.moxel" atomically with mode 0600 (the link may carry a token), so a failed write
// never tears the previous checkpoint.
Status SaveControl(const Control& control, const std::string& path, const FileHooks* hooks);

// `count` segments over `total` bytes: each total / count long, the last one takes the rest.
std::vector<Segment> PlanSegments(int64_t total, int count);

}  // namespace moxel::nativedl
