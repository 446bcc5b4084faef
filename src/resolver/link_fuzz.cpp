// A pasted link and the name that came with it, through everything that looks at a link before
// any network use: the router's category and preview, the social site, its category and item
// fragment, the file-host kind, the source kind and the address guard's check (its lookups
// answered here, so nothing leaves the process). Input: name, link and category override on
// separate lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/ip.h"
#include "resolver/guard.h"
#include "resolver/hosts.h"
#include "resolver/source_kind.h"
#include "router/categories.h"
#include "router/router.h"
#include "social/site.h"
#include "testing/fuzz_check.h"

namespace {

using moxel::http::IpAddress;

// A lookup without the network: the host's length picks one public or one internal address, so
// both of the guard's answers are reached.
moxel::Result<std::vector<IpAddress>> FakeLookup(const std::string& host) {
  if (host.empty()) return moxel::Fail("no such host");
  if (host.size() % 3 == 0) return std::vector{*IpAddress::Parse("10.1.2.3")};
  return std::vector{*IpAddress::Parse("198.51.100.7"), *IpAddress::Parse("2001:db8::7")};
}

bool IsKnownCategory(std::string_view category) {
  for (const auto key : moxel::router::kCategoryKeys) {
    if (key == category) return true;
  }
  return category == moxel::router::kFallbackCategory ||
         category.starts_with(moxel::router::kSocialPrefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 3);
  const std::string_view name = fields[0];
  const std::string_view link = fields[1];
  const std::string_view override_category = fields[2];

  const auto routed = moxel::router::Route(name, link, "");
  MOXEL_FUZZ_REQUIRE(routed.category == routed.folder_key);
  MOXEL_FUZZ_REQUIRE(IsKnownCategory(routed.category));
  const auto forced = moxel::router::Route(name, link, override_category);
  if (!override_category.empty()) MOXEL_FUZZ_REQUIRE(forced.category == override_category);
  (void)moxel::router::ValidateCategory(override_category);
  MOXEL_FUZZ_REQUIRE(IsKnownCategory(moxel::router::Preview(link)));
  (void)moxel::router::SystemFromFolder(name);
  (void)moxel::router::LayoutDir(routed.category);

  const std::string site = moxel::social::Site(link);
  const std::string social_category = moxel::social::Categoria(link);
  MOXEL_FUZZ_REQUIRE(site.empty() == social_category.empty());
  const auto item = moxel::social::SemItem(link);
  MOXEL_FUZZ_REQUIRE(item.n >= 0 && item.n <= 1000);
  const std::string with_item = moxel::social::ComItem(item.link, 7);
  MOXEL_FUZZ_REQUIRE(moxel::social::SemItem(with_item).n == 7);

  (void)moxel::resolver::HostLabel(moxel::resolver::HostKind(link));
  MOXEL_FUZZ_REQUIRE(!moxel::resolver::DetectSourceKind(link).empty());

  const moxel::resolver::AddressGuard guard(FakeLookup);
  (void)guard.ValidateURL(link);
  (void)guard.CheckHost(name);
  return 0;
}
