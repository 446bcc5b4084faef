// A server's reply header block as the HTTP client reads it, and where its redirect leads. Input:
// the first line is the address that answered, the rest the header block, handed over line by
// line as libcurl does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/client.h"
#include "base/http/reply_header.h"
#include "base/text.h"
#include "base/url.h"
#include "testing/fuzz_check.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 2);
  const std::string base(fields[0]);
  std::string_view block = fields[1];

  moxel::http::ReplyHead head;
  while (!block.empty()) {
    const size_t end = block.find('\n');
    const size_t take = end == std::string_view::npos ? block.size() : end + 1;
    head.ReadLine(block.substr(0, take));
    block.remove_prefix(take);
  }

  MOXEL_FUZZ_REQUIRE(head.status >= 0 && head.status <= 999);
  for (const auto& [name, value] : head.fields) {
    MOXEL_FUZZ_REQUIRE(name.find(':') == std::string::npos);
    MOXEL_FUZZ_REQUIRE(name.find('\n') == std::string::npos);
    MOXEL_FUZZ_REQUIRE(value.find('\n') == std::string::npos);
    MOXEL_FUZZ_REQUIRE(name.empty() || (!IsBlank(name.front()) && !IsBlank(name.back())));
    MOXEL_FUZZ_REQUIRE(value.empty() ||
                       (!IsBlank(value.front()) && !IsBlank(value.back()) && value.back() != '\r'));
  }
  if (!head.IsRedirect()) return 0;

  const auto location = head.Field("Location");
  MOXEL_FUZZ_REQUIRE(location.has_value());
  auto next = moxel::http::ResolveLocation(base, *location);
  if (!next) return 0;
  MOXEL_FUZZ_REQUIRE(!next->url.empty());
  MOXEL_FUZZ_REQUIRE(next->scheme == moxel::LowerAscii(next->scheme));
  MOXEL_FUZZ_REQUIRE(next->host == moxel::LowerAscii(next->host));
  MOXEL_FUZZ_REQUIRE(moxel::ParseUrl(next->url).has_value());
  // What the client requests next parses to itself: one more round changes nothing.
  auto again = moxel::http::ParseHopTarget(next->url);
  MOXEL_FUZZ_REQUIRE(again.has_value() && again->url == next->url && again->host == next->host);
  (void)moxel::http::CheckScheme(*next);

  // Credentials go on to the same host or one under it, never elsewhere.
  auto first = moxel::http::ParseHopTarget(base);
  if (!first) return 0;
  auto bare = [](std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
  };
  // A host that is only "." names nothing, and nothing follows to it.
  MOXEL_FUZZ_REQUIRE(bare(first->host).empty() ||
                     moxel::http::CredentialsMayFollow(first->host, first->host));
  if (moxel::http::CredentialsMayFollow(first->host, next->host)) {
    const std::string from = bare(first->host);
    const std::string to = bare(next->host);
    MOXEL_FUZZ_REQUIRE(to == from || (to.size() > from.size() && to.ends_with("." + from)));
  }
  return 0;
}
