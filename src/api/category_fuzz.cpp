// Category keys and sub-folders that arrive over HTTP, through the three checks that guard them:
// the API's own, the router's and the queue's. Whatever one of them lets in must stay under the
// folder it is joined to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "api/category_input.h"
#include "queue/destinations.h"
#include "router/router.h"
#include "testing/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

bool StaysUnder(std::string_view relative) {
  const fs::path base("/biblioteca/raiz");
  const fs::path joined = (base / fs::path(std::string(relative))).lexically_normal();
  const std::string rel = joined.lexically_relative(base).generic_string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../") && !fs::path(rel).is_absolute();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = moxel::testing::FuzzText(data, size);
  const bool api_ok = moxel::api::CheckCategoryInput(text).has_value();
  const bool router_ok = moxel::router::ValidateCategory(text).has_value();
  const bool queue_ok = moxel::queue::ValidCategoryPath(text);
  if (text.empty()) {
    MOXEL_FUZZ_REQUIRE(api_ok && router_ok && !queue_ok);
    return 0;
  }
  // The API's check is the strictest: what it lets in, the later checks let in too.
  if (api_ok) MOXEL_FUZZ_REQUIRE(router_ok && queue_ok);
  if (api_ok || queue_ok) MOXEL_FUZZ_REQUIRE(StaysUnder(text));
  if (router_ok && text.find('\0') == std::string_view::npos) MOXEL_FUZZ_REQUIRE(StaysUnder(text));
  return 0;
}
