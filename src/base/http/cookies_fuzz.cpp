// One line of the client's cookie list, and whether the cookie it gives would go with a request.
// Input: the first line is the request's address, the rest the cookie line. Names and values
// are the servers' own choice.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/client.h"
#include "base/text.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 2);
  const std::string url(fields[0]);
  auto cookie = moxel::http::ParseCookieLine(fields[1]);
  if (!cookie) return 0;
  MOXEL_FUZZ_REQUIRE(!cookie->domain.empty() && !cookie->domain.starts_with('.'));
  MOXEL_FUZZ_REQUIRE(cookie->domain == moxel::LowerAscii(cookie->domain));
  MOXEL_FUZZ_REQUIRE(!cookie->name.empty());
  MOXEL_FUZZ_REQUIRE(cookie->name.find('\t') == std::string::npos);
  MOXEL_FUZZ_REQUIRE(cookie->value.find('\t') == std::string::npos);
  // A cookie that goes now also goes at any earlier moment.
  if (moxel::http::CookieMatches(*cookie, url, 2'000'000'000)) {
    MOXEL_FUZZ_REQUIRE(moxel::http::CookieMatches(*cookie, url, 0));
  }
  return 0;
}
