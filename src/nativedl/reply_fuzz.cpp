// A server's answer as the engine reads it before trusting the body: Content-Range and
// Content-Length values, the Content-Disposition file name and the name finally picked, and the
// Location of a redirect resolved against the address that sent it (with the credential rule for
// the next host). Input lines: a Content-Range or Content-Length value, a Content-Disposition
// value, the address that answered and a Location value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/client.h"
#include "nativedl/naming.h"
#include "nativedl/reply.h"
#include "testing/fuzz_check.h"

namespace {

void CheckName(const std::string& name) {
  // A picked name is one usable element: never a path, never empty, "." or "..".
  MOXEL_FUZZ_REQUIRE(!name.empty() && name != "." && name != "..");
  MOXEL_FUZZ_REQUIRE(name.find('/') == std::string::npos);
  MOXEL_FUZZ_REQUIRE(name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 4);

  if (auto range = moxel::nativedl::ParseContentRange(fields[0])) {
    MOXEL_FUZZ_REQUIRE(range->first >= 0 && range->last >= range->first);
  }
  (void)moxel::nativedl::ParseInt(fields[0]);

  (void)moxel::nativedl::DispositionFilename(fields[1]);
  CheckName(moxel::nativedl::PickName("", fields[1], std::string(fields[2])));
  const std::string safe = moxel::nativedl::SafeName(fields[1]);
  if (!safe.empty()) CheckName(safe);

  const std::string base(fields[2]);
  if (auto first = moxel::nativedl::ResolveHop(base, "")) {
    if (auto next = moxel::nativedl::ResolveHop(base, std::string(fields[3]))) {
      MOXEL_FUZZ_REQUIRE(!next->url.empty());
      CheckName(moxel::nativedl::PickName("", "", next->url));
      if (moxel::http::CredentialsMayFollow(first->host, next->host)) {
        // Credentials follow only to the same host or a host under it ("a." is "a").
        const auto bare = [](std::string_view host) {
          return host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
        };
        MOXEL_FUZZ_REQUIRE(bare(next->host).ends_with(bare(first->host)));
      }
    }
  }
  return 0;
}
