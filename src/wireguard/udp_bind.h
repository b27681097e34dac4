#pragma once
// The plain UDP transport: one IPv4 and (where available) one IPv6 socket on
// the same port, one datagram per read and per buffer sent. Each socket
// lives on the executor given to ReceiveOn and is read there; Close closes
// it there, which ends the read and frees the port at once.
//
// A transport that differs only in a few header bytes (and in its endpoint
// type) is built on the same sockets through a UdpFlavor.
#include <array>
#include <memory>

#include "wireguard/conn.h"

namespace dovrelinth::wireguard {

// An endpoint of the plain UDP transport: a destination address and port,
// no source tracking.
class UdpEndpoint : public Endpoint {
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

// Room for the leading bytes a flavor may send in place of a message's own.
using UdpHead = std::array<std::uint8_t, 16>;

// What a transport built on the plain UDP sockets changes. Called on the data
// path: implementations must not allocate or lock.
class UdpFlavor {
 public:
  virtual ~UdpFlavor() = default;
  // Endpoints are of the flavor's own type; a bind refuses any other.
  virtual EndpointPtr NewEndpoint(const AddrPort& dst) const = 0;
  // The endpoint as this flavor's type, or null when it is another's.
  virtual UdpEndpoint* Own(Endpoint& ep) const = 0;
  virtual const UdpEndpoint* Own(const Endpoint& ep) const = 0;
  // Whether an IPv6 socket is opened next to the IPv4 one.
  virtual bool WantsIPv6() const { return true; }
  // Outgoing message: returns how many of its leading bytes are sent from
  // head instead (0: the message goes as it is). The caller's buffer is never
  // written: it may be retransmitted or reused.
  virtual std::size_t RewriteHead(std::span<const std::uint8_t> msg, UdpHead& head) const {
    (void)msg;
    (void)head;
    return 0;
  }
  // Incoming message, in place, before the device sees it.
  virtual void OnReceive(std::span<std::uint8_t> msg) const { (void)msg; }
};

// The endpoint handling of a flavor whose endpoints are of type E (a
// UdpEndpoint with its own type).
template <class E>
class UdpFlavorOf : public UdpFlavor {
 public:
  EndpointPtr NewEndpoint(const AddrPort& dst) const override { return std::make_shared<E>(dst); }
  UdpEndpoint* Own(Endpoint& ep) const override { return dynamic_cast<E*>(&ep); }
  const UdpEndpoint* Own(const Endpoint& ep) const override { return dynamic_cast<const E*>(&ep); }
};

std::unique_ptr<Bind> NewUdpBind();
std::unique_ptr<Bind> NewUdpBind(std::shared_ptr<const UdpFlavor> flavor);

}  // namespace dovrelinth::wireguard
