// An IPv4 or IPv6 address as plain bytes, for checks on the address a connection really goes to.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace moxel::http {

class IpAddress {
 public:
  static IpAddress V4(const std::array<uint8_t, 4>& bytes);
  static IpAddress V6(const std::array<uint8_t, 16>& bytes);

  // A literal as inet_pton reads it: dotted quad or IPv6 text, without brackets, zone or port.
  // Shorthands like "2130706433" or "0x7f.1" are not addresses here.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nothing for other families or a
  // length too short for the family.
  static std::optional<IpAddress> FromSockaddr(const sockaddr* address, socklen_t length);

  bool Is4() const { return size_ == 4; }
  bool Is6() const { return size_ == 16; }
  // 4 or 16 bytes, network order.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }

  // True for ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // a.b.c.d for ::ffff:a.b.c.d; every other address unchanged. Checks run on this form, so a
  // mapped address cannot slip past a rule written for IPv4.
  IpAddress Unmap() const;

  // Address classes, tested on Unmap(): an IPv4 address inside IPv6 is judged as IPv4.
  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsPrivate() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;    // 169.254/16, fe80::/10
  bool IsSharedAddressSpace() const;  // 100.64.0.0/10 (RFC 6598, where mesh VPNs live)
  bool IsUnspecified() const;         // 0.0.0.0, ::

  // The usual text form (inet_ntop): "127.0.0.1", "::1", "::ffff:127.0.0.1".
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

}  // namespace moxel::http
