#pragma once
// Small value types for IP addresses, prefixes and address:port pairs.
// Kept free of socket headers so that protocol code and interfaces can use
// them without pulling in Asio.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::wireguard {

// An IPv4 or IPv6 address (IPv6 with an optional zone). Default: invalid.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::span<const std::uint8_t, 4> b);
  static IpAddr V6(std::span<const std::uint8_t, 16> b, std::string zone = {});
  // Numeric text only; host names fail.
  static util::Result<IpAddr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  int BitLen() const { return bits_; }
  // An IPv4-mapped IPv6 address becomes plain IPv4; others are unchanged.
  IpAddr Unmap() const;
  // 4 or 16 bytes (empty when invalid).
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), std::size_t(bits_ / 8)}; }
  const std::string& Zone() const { return zone_; }
  // Dotted IPv4, RFC 5952 IPv6 (with "%zone"), "invalid IP" when invalid.
  std::string ToString() const;

  bool operator==(const IpAddr& o) const = default;

 private:
  int bits_ = 0;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address with a prefix length (as in "10.0.0.0/8"), always masked.
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // "addr/bits"; the address is masked to the prefix.
  static util::Result<IpPrefix> Parse(std::string_view text);
  bool Contains(const IpAddr& ip) const;
  std::string ToString() const;
  bool operator==(const IpPrefix& o) const = default;
};

// An address and a UDP port.
struct AddrPort {
  IpAddr addr;
  std::uint16_t port = 0;

  // "1.2.3.4:51820" or "[::1]:51820" (zone allowed inside the brackets).
  static util::Result<AddrPort> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const AddrPort& o) const = default;
};

}  // namespace dovrelinth::wireguard
