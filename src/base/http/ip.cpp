/*
 * Builds IP addresses from raw bytes, literals or socket addresses and sorts them into address
 * ranges. Parse and FromSockaddr both end in V4 or V6, which set the byte count that tells the two
 * families apart. The range checks first reduce an IPv4-mapped address to its last four bytes,
 * then test leading bits with masks.
 */
#include "base/http/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace moxel::http {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// The twelve bytes after the address stay zero. Equality compares the whole array, so leftovers
// there would make equal addresses differ.
IpAddress IpAddress::V4(const std::array<uint8_t, 4>& bytes) {
  IpAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IpAddress IpAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL must not cut a longer text down to an address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A string_view need not end in NUL, which inet_pton requires, hence the copy.
  const std::string owned(text);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return V4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return V6(v6);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copying into a local of the right type avoids reading through a pointer that may be
    // misaligned for it. Only the address is kept; the port is dropped.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    std::array<uint8_t, 4> v4{};
    std::memcpy(v4.data(), &in.sin_addr, v4.size());
    return V4(v4);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    std::array<uint8_t, 16> v6{};
    std::memcpy(v6.data(), &in6.sin6_addr, v6.size());
    return V6(v6);
  }
  return std::nullopt;
}

bool IpAddress::IsV4Mapped() const {
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

IpAddress IpAddress::Unmap() const {
  if (!IsV4Mapped()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::IsLoopback() const {
  // The unmapped copy needs a name: `b` points into it and would dangle if taken from a temporary.
  const IpAddress ip = Unmap();
  const auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 127;
  return std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool IpAddress::IsPrivate() const {
  const IpAddress ip = Unmap();
  const auto b = ip.Bytes();
  if (ip.Is4()) {
    // The mask keeps the top four bits of the second byte: 31 & 0xf0 is 16, so 172.31 is inside,
    // while 32 & 0xf0 is 32 and outside.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit lets both 0xfc and 0xfd pass, which is the /7.
  return (b[0] & 0xfe) == 0xfc;
}

bool IpAddress::IsLinkLocalUnicast() const {
  const IpAddress ip = Unmap();
  const auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 169 && b[1] == 254;
  // The top two bits of the second byte must be 10, so fe80 to febf pass and fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IpAddress::IsSharedAddressSpace() const {
  const IpAddress ip = Unmap();
  const auto b = ip.Bytes();
  // Second bytes 64 to 127 pass; 128 & 0xc0 is 128 and fails.
  return ip.Is4() && b[0] == 100 && (b[1] & 0xc0) == 64;
}

bool IpAddress::IsUnspecified() const {
  const IpAddress ip = Unmap();
  const auto b = ip.Bytes();
  // all_of is true for an empty range, so an address without bytes has to be ruled out first.
  return size_ != 0 && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = Is4() ? AF_INET : AF_INET6;
  if (size_ == 0 || inet_ntop(family, bytes_.data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

}  // namespace moxel::http
