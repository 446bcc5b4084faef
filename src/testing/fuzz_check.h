// Small helpers for fuzz targets (src/<component>/<thing>_fuzz.cpp): a property that must hold for
// every input, and the split of one input into several fields. Header only: a target links
// nothing of the test support, so the same file builds under libFuzzer and under the replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace moxel::testing {

// A broken promise of the code under test is a finding like a crash: print it and abort, which
// both libFuzzer and the replay report with the input that caused it.
[[noreturn]] inline void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// The input as text.
inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Up to `count` fields separated by '\n'; the last takes the rest, separators included, and
// missing fields are "". A corpus file stays readable as lines.
inline std::vector<std::string_view> FuzzFields(std::string_view text, size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const size_t cut = text.find('\n');
    if (cut == std::string_view::npos) break;
    fields.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  fields.push_back(text);
  fields.resize(count);
  return fields;
}

}  // namespace moxel::testing

#define MOXEL_FUZZ_REQUIRE(condition)                                             \
  do {                                                                            \
    if (!(condition)) ::moxel::testing::FuzzFail(#condition, __FILE__, __LINE__); \
  } while (false)
