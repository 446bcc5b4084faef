/*
 * Checks IP address parsing, unmapping, socket address reading and range classification, mostly
 * through tables of literals with their expected results. Each table loop traces the input text,
 * so a failure names its row. Fatal assertions guard the steps that later lines depend on, such as
 * an optional holding a value before it is read; when one fails, the remaining rows of that test
 * do not run.
 */
#include "base/http/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace moxel::http {
namespace {

// Rows with `ok` false carry 0 and "" as fillers, which the test does not read.
struct ParseCase {
  std::string text;
  bool ok;
  int size;           // 4 or 16 when ok
  std::string shown;  // ToString() when ok
};

TEST(IpAddressTest, ParsesLiteralsOnly) {
  // The last row passes its length, 9 characters plus the NUL and "x" making 11, because a string
  // built from the bare literal would stop at the NUL and hold a valid address.
  const ParseCase cases[] = {
      {"127.0.0.1", true, 4, "127.0.0.1"},
      {"255.255.255.255", true, 4, "255.255.255.255"},
      {"::1", true, 16, "::1"},
      {"::", true, 16, "::"},
      {"FE80:0:0:0:0:0:0:1", true, 16, "fe80::1"},
      {"::ffff:127.0.0.1", true, 16, "::ffff:127.0.0.1"},
      {"64:ff9b::1", true, 16, "64:ff9b::1"},
      // Shorthands other tools accept must not become addresses here.
      {"2130706433", false, 0, ""},
      {"0x7f.1", false, 0, ""},
      {"127.1", false, 0, ""},
      {"1.2.3.4.5", false, 0, ""},
      {"256.0.0.1", false, 0, ""},
      // Brackets, zones and ports belong to the caller to strip.
      {"[::1]", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"127.0.0.1:80", false, 0, ""},
      {"", false, 0, ""},
      {"example.com", false, 0, ""},
      {std::string("127.0.0.1\0x", 11), false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::Parse(c.text);
    // Compares instead of requiring success, since refusal is the expected result for many rows.
    // Past the next line `ip` is known to hold a value.
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!c.ok) continue;
    // The cast keeps both sides signed, as `size` is an int.
    EXPECT_EQ(static_cast<int>(ip->Bytes().size()), c.size);
    EXPECT_EQ(ip->Is4(), c.size == 4);
    EXPECT_EQ(ip->Is6(), c.size == 16);
    // The shown text is the normal form and not the input: "FE80:0:0:0:0:0:0:1" comes back in
    // lower case with its zeros shortened.
    EXPECT_EQ(ip->ToString(), c.shown);
    // The text form reads back as the same address.
    EXPECT_EQ(IpAddress::Parse(ip->ToString()), ip);
  }
}

TEST(IpAddressTest, UnmapsOnlyV4MappedAddresses) {
  struct Case {
    std::string text;
    bool mapped;
    std::string unmapped;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", true, "127.0.0.1"},
      {"::ffff:169.254.169.254", true, "169.254.169.254"},
      {"::ffff:0:0", true, "0.0.0.0"},
      // The old IPv4-compatible form and NAT64 are not the mapped form.
      {"::127.0.0.1", false, "::127.0.0.1"},
      {"64:ff9b::7f00:1", false, "64:ff9b::7f00:1"},
      {"::1", false, "::1"},
      {"10.0.0.1", false, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::Parse(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->IsV4Mapped(), c.mapped);
    EXPECT_EQ(ip->Unmap().ToString(), c.unmapped);
    // The result is IPv4 in two cases: the address was mapped, or it was IPv4 from the start. All
    // other rows must keep their 16 bytes.
    EXPECT_EQ(ip->Unmap().Is4(), c.mapped || ip->Is4());
  }
}

TEST(IpAddressTest, ReadsSocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // A port is set to show that it leaves no trace in the resulting address.
  in.sin_port = htons(8080);
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &in.sin_addr), 1);
  auto v4 = IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(in));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->ToString(), "192.168.1.20");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr), 1);
  auto v6 = IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
  ASSERT_TRUE(v6.has_value());
  // Reading a socket address does not unmap it. The mapped form keeps 16 bytes until Unmap is
  // called, and only then equals the plain IPv4 address.
  EXPECT_TRUE(v6->Is6());
  EXPECT_EQ(v6->Unmap(), IpAddress::V4({127, 0, 0, 1}));

  // A length too short for the family, another family, or no address at all give nothing.
  EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in)));
  // This structure is longer than both internet ones, so the length cannot be the reason for
  // refusal; the family alone is.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof(un)));
  EXPECT_FALSE(IpAddress::FromSockaddr(nullptr, 0));
}

TEST(IpAddressTest, ClassifiesAddressRanges) {
  struct Case {
    const char* text;
    // The flags in each row follow this order, and no row sets more than one.
    bool loopback, private_range, link_local, shared, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false},
      {"172.16.0.1", false, true, false, false, false},
      {"172.31.255.255", false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.1.20", false, true, false, false, false},
      {"::ffff:192.168.1.20", false, true, false, false, false},
      {"fc00::1", false, true, false, false, false},
      {"fd12:3456::1", false, true, false, false, false},
      {"169.254.10.1", false, false, true, false, false},
      {"fe80::1", false, false, true, false, false},
      {"febf::1", false, false, true, false, false},
      {"fec0::1", false, false, false, false, false},
      {"100.64.0.1", false, false, false, true, false},
      {"100.127.255.255", false, false, false, true, false},
      {"100.128.0.1", false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false},
      {"2001:4860::8888", false, false, false, false, false},
      {"0.0.0.0", false, false, false, false, true},
      {"::", false, false, false, false, true},
      {"::2", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IpAddress::Parse(c.text);
    ASSERT_TRUE(ip.has_value());
    // All five checks run on every row, so a mask that is too wide shows up as an unexpected true
    // in another class's row.
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsPrivate(), c.private_range);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(ip->IsSharedAddressSpace(), c.shared);
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified);
  }
}

}  // namespace
}  // namespace moxel::http
