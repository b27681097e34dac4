#pragma once
// The plain UDP transport: one IPv4 and (where available) one IPv6 socket on
// the same port, one datagram per receive call and per buffer sent. Close
// wakes the receivers at once; the port itself is released when the last
// receive function of that opening is dropped (the device drops them as its
// receive threads end).
#include <memory>

#include "wireguard/conn.h"

namespace dovrelinth::wireguard {

// An endpoint of the plain UDP transport: a destination address and port,
// no source tracking.
class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(AddrPort dst) : dst_(std::move(dst)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return dst_.ToString(); }
  std::vector<std::uint8_t> DstToBytes() const override;
  IpAddr DstIP() const override { return dst_.addr; }
  IpAddr SrcIP() const override { return {}; }
  std::uint16_t DstPort() const override { return dst_.port; }

  const AddrPort& Dst() const { return dst_; }
  void SetDst(const AddrPort& dst) { dst_ = dst; }

 private:
  AddrPort dst_;
};

// The byte form shared by the endpoints of this program's transports: the
// address bytes (4 or 16, then the zone text if any), then the port, least
// significant byte first.
std::vector<std::uint8_t> EndpointBytes(const AddrPort& ap);

std::unique_ptr<Bind> NewUdpBind();

}  // namespace dovrelinth::wireguard
