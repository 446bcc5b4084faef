// What the built-in engine reads back from its own options and files, which an earlier run, the
// session file or another program may have left in any shape: the "header" option, the
// "select-file" value and the resume control file. Input: a selector byte, then the text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nativedl/bt.h"
#include "nativedl/control.h"
#include "nativedl/headers.h"
#include "testing/fuzz_check.h"

namespace {

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").contains(c)) return false;
  }
  return true;
}

void HeaderOption(std::string_view text) {
  moxel::nativedl::HeaderList headers{{"User-Agent", "moxel"}};
  moxel::nativedl::ApplyHeaderOption(text, headers);
  for (const auto& [name, value] : headers) {
    // What reaches libcurl is sent verbatim: it must be one well-formed header line.
    MOXEL_FUZZ_REQUIRE(IsToken(name));
    MOXEL_FUZZ_REQUIRE(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    MOXEL_FUZZ_REQUIRE(name != "Range" && name != "Host");
    MOXEL_FUZZ_REQUIRE(moxel::nativedl::CanonicalHeaderName(name) == name);
  }
}

void SelectFile(std::string_view text) {
  const auto chosen = moxel::nativedl::ParseSelectFile(text);
  MOXEL_FUZZ_REQUIRE(chosen.size() <= static_cast<size_t>(moxel::nativedl::kMaxRangeNumbers));
}

// The control file is read from disk, so the text goes through a real file.
void ControlFile(std::string_view text) {
  static const std::string path = moxel::testing::FuzzScratchDir("control") + "/data";
  const std::string file = path + std::string(moxel::nativedl::kControlSuffix);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  const auto control = moxel::nativedl::LoadControl(path);
  if (!control) return;
  int64_t next = 0;
  for (const auto& segment : control->segments) {
    MOXEL_FUZZ_REQUIRE(segment.start == next && segment.end >= segment.start);
    MOXEL_FUZZ_REQUIRE(segment.done >= 0 && segment.Remaining() >= 0);
    next = segment.end;
  }
  MOXEL_FUZZ_REQUIRE(next == control->total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = moxel::testing::FuzzText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      HeaderOption(text);
      break;
    case 1:
      SelectFile(text);
      break;
    default:
      ControlFile(text);
      break;
  }
  return 0;
}
