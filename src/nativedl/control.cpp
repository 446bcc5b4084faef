/*
 * Turns the resume state of a ranged download into JSON beside the data file and back. The loading
 * side accepts a document only when its segments tile the whole range from 0 to the total, so a
 * caller can resume from them without checking that again.
 */
#include "nativedl/control.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/user_texts.h"

namespace moxel::nativedl {

Result<Control> LoadControl(const std::string& path) {
  auto text = ReadFile(path + std::string(kControlSuffix));
  if (!text) return std::unexpected(text.error());
  auto doc = ParseJson(*text);
  if (!doc) return std::unexpected(doc.error());
  Control control;
  auto uri = GetString(*doc, "uri");
  auto total = GetInt(*doc, "total");
  const Json* segments = Field(*doc, "segments");
  if (!uri || !total || segments == nullptr || !segments->is_array() || segments->empty()) {
    return Fail(std::string(texts::kControleInvalido));
  }
  control.uri = *uri;
  control.total = *total;
  // next holds the end of the former segment. Each segment must start exactly there, which rules
  // out gaps, overlaps and reordering at once: [0,3) followed by [4,10) fails because 4 is not 3.
  int64_t next = 0;
  for (const Json& item : *segments) {
    auto start = GetInt(item, "start");
    auto end = GetInt(item, "end");
    auto done = GetInt(item, "done");
    if (!start || !end || !done) return Fail(std::string(texts::kControleInvalido));
    Segment seg{*start, *end, *done};
    if (seg.start != next || seg.end < seg.start || seg.done < 0 ||
        seg.done > seg.end - seg.start) {
      return Fail(std::string(texts::kControleInvalido));
    }
    next = seg.end;
    control.segments.push_back(seg);
  }
  if (next != control.total) return Fail(std::string(texts::kControleInvalido));
  return control;
}

Status SaveControl(const Control& control, const std::string& path, const FileHooks* hooks) {
  if (hooks != nullptr && hooks->record) hooks->record(path, "control");
  if (hooks != nullptr && hooks->control_fault) {
    if (int err = hooks->control_fault(path); err != 0) {
      return Fail(ErrnoError(fmt::format("write {}{}", path, kControlSuffix), err));
    }
  }
  Json doc = Json::object();
  doc["uri"] = control.uri;
  doc["total"] = control.total;
  Json list = Json::array();
  for (const Segment& seg : control.segments) {
    list.push_back(Json{{"start", seg.start}, {"end", seg.end}, {"done", seg.done}});
  }
  doc["segments"] = std::move(list);
  return WriteFileAtomic(path + std::string(kControlSuffix), DumpJson(doc), {.mode = 0600});
}

std::vector<Segment> PlanSegments(int64_t total, int count) {
  if (count < 1) count = 1;
  std::vector<Segment> out;
  // Integer division leaves the remainder to the last segment: 10 bytes in 3 parts give [0,3),
  // [3,6) and [6,10). With more parts than bytes size is 0 and all but the last are empty, which
  // LoadControl accepts.
  const int64_t size = total / count;
  for (int i = 0; i < count; ++i) {
    Segment seg;
    seg.start = i * size;
    seg.end = i == count - 1 ? total : seg.start + size;
    out.push_back(seg);
  }
  return out;
}

}  // namespace moxel::nativedl
