/*
 * Parses and prints IP addresses, prefixes and address:port pairs, using Asio's address classes
 * for the text forms. IpPrefix::Parse and AddrPort::Parse both go through IpAddr::Parse and wrap
 * its error in their own message. Prefixes are masked when parsed, and Contains compares only
 * their leading bits.
 */
#include "wireguard/netip.h"

#include <charconv>

// Only the address classes of Asio: this file is also built into the clang
// fuzz targets, which must stay clear of the coroutine headers.
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "util/hostport.h"

namespace dovrelinth::wireguard {

namespace asio = boost::asio;

namespace {

// Accepts only decimal digits that fill all of s, with a value no larger than max. More than five
// characters is refused before converting, and leading zeros pass, so "08" gives 8.
bool parseUint(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

}  // namespace

IpAddr IpAddr::V4(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  a.bits_ = 32;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::V6(std::span<const std::uint8_t, 16> b, std::string zone) {
  IpAddr a;
  a.bits_ = 128;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.zone_ = std::move(zone);
  return a;
}

util::Result<IpAddr> IpAddr::Parse(std::string_view text) {
  const std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    auto v4 = asio::ip::make_address_v4(s, ec);
    if (ec) return util::Errorf("ParseAddr({}): unable to parse IP", s);
    auto b = v4.to_bytes();
    return V4(std::span<const std::uint8_t, 4>(b.data(), 4));
  }
  std::string zone;
  std::string addr = s;
  // The zone is everything after the first '%'; "fe80::1%" is refused because its zone is empty.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    addr = s.substr(0, pct);
    if (zone.empty()) return util::Errorf("ParseAddr({}): zone must be a non-empty string", s);
  }
  auto v6 = asio::ip::make_address_v6(addr, ec);
  if (ec) return util::Errorf("ParseAddr({}): unable to parse IP", s);
  auto b = v6.to_bytes();
  return V6(std::span<const std::uint8_t, 16>(b.data(), 16), std::move(zone));
}

IpAddr IpAddr::Unmap() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only a 16-byte address whose first 12 bytes equal kMapped becomes IPv4, built from its last 4
  // bytes; any zone is dropped.
  if (bits_ == 128 && std::equal(kMapped, kMapped + 12, bytes_.begin()))
    return V4(std::span<const std::uint8_t, 4>(bytes_.data() + 12, 4));
  return *this;
}

std::string IpAddr::ToString() const {
  if (bits_ == 32) {
    return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  }
  if (bits_ == 128) {
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes_.begin(), bytes_.end(), b.begin());
    std::string out = asio::ip::address_v6(b).to_string();
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  return "invalid IP";
}

util::Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  // The split is at the last slash, so an earlier slash stays in the address part and makes it
  // fail to parse.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return util::Errorf("netip.ParsePrefix(\"{}\"): no '/'", text);
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return util::Errorf("netip.ParsePrefix(\"{}\"): {}", text, addr.error().Message());
  if (!addr->Zone().empty())
    return util::Errorf("netip.ParsePrefix(\"{}\"): IPv6 zones cannot be present in a prefix",
                        text);
  unsigned bits = 0;
  // The length may be at most 32 for IPv4 and 128 for IPv6.
  if (!parseUint(text.substr(slash + 1), unsigned(addr->BitLen()), bits))
    return util::Errorf("netip.ParsePrefix(\"{}\"): bad bits after slash: \"{}\"", text,
                        text.substr(slash + 1));
  IpPrefix p;
  p.bits = int(bits);
  // Mask the host part.
  std::array<std::uint8_t, 16> b{};
  auto src = addr->Bytes();
  for (std::size_t i = 0; i < src.size(); ++i) {
    int keep = std::clamp(int(bits) - int(i * 8), 0, 8);
    b[i] = std::uint8_t(src[i] & std::uint8_t(0xff00u >> keep));
  }
  p.addr = addr->Is4() ? IpAddr::V4(std::span<const std::uint8_t, 4>(b.data(), 4))
                       : IpAddr::V6(std::span<const std::uint8_t, 16>(b.data(), 16));
  return p;
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  // A prefix never holds an address of the other family or an invalid one. With bits 0 the loop
  // never runs, so every address of the prefix's family matches.
  if (ip.BitLen() != addr.BitLen() || !ip.IsValid()) return false;
  auto a = addr.Bytes();
  auto b = ip.Bytes();
  int left = bits;
  for (std::size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
    std::uint8_t mask = std::uint8_t(0xff00u >> std::min(left, 8));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::ToString() const { return fmt::format("{}/{}", addr.ToString(), bits); }

util::Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = util::SplitHostPort(text);
  if (!hp) return util::Error::Wrap(fmt::format("invalid endpoint {}", text), hp.error());
  // Brackets are for IPv6 only.
  if (text.front() == '[' && hp->host.find(':') == std::string_view::npos)
    return util::Errorf("invalid endpoint {}: unexpected brackets", text);
  const auto port = util::ParsePort(hp->port);
  if (!port) return util::Errorf("invalid endpoint {}: bad port", text);
  auto addr = IpAddr::Parse(hp->host);
  if (!addr) return util::Errorf("invalid endpoint {}: {}", text, addr.error().Message());
  return AddrPort{*addr, *port};
}

std::string AddrPort::ToString() const {
  // IPv6 gets brackets so the port's colon stays apart from the address, which is the form Parse
  // accepts.
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

}  // namespace dovrelinth::wireguard
