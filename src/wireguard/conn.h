#pragma once
// The UDP transport ("bind") the WireGuard device sends and receives its
// datagrams through, and the endpoints it sends them to. The device only
// talks to these two interfaces, so a transport with its own behaviour (for
// example one that rewrites header bytes) plugs in without changing the
// device.
//
// Threading contract:
//  - A transport has no thread of its own. ReceiveOn, called before Open,
//    names the executor it reads on and the handler every datagram goes to
//    there; Open without it fails.
//  - Open and Close are called by the device from one thread at a time.
//    Once Close has returned, the handler is not called again.
//  - Send may be called from several threads at once.
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "wireguard/netip.h"

namespace dovrelinth::wireguard {

// The kind of the standard closed-connection error.
inline constexpr const char* kNetClosed = "net.closed";
inline util::Error ErrNetClosed() {
  return util::Error::Kind(kNetClosed, "use of closed network connection");
}
inline bool IsNetClosed(const util::Error& err) { return err.Is(kNetClosed); }

// Where a datagram came from or goes to.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local source address, if the transport tracks one.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  // "ip:port", IPv6 in brackets.
  virtual std::string DstToString() const = 0;
  // A byte form unique to destination address and port (used for the cookie
  // of a sender under load).
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  virtual IpAddr DstIP() const = 0;
  virtual IpAddr SrcIP() const = 0;
  // The destination port (lets the device compare endpoints without
  // allocating).
  virtual std::uint16_t DstPort() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Whether ex is (a strand of) an I/O context that has been stopped: nothing
// queued there will run any more, so waiting for it would be in vain.
bool ExecutorStopped(const boost::asio::any_io_executor& ex);

// One datagram read asynchronously (valid, and writable in place, during
// the call only) and where it came from. The handler may keep a copy of the
// endpoint pointer; the transport then makes a new one for the next (it
// reuses the Endpoint object only while nobody else holds it, so that the
// steady state allocates nothing: holders copy the pointer, never the
// pointee).
using DatagramHandler =
    std::function<void(std::span<std::uint8_t> datagram, const EndpointPtr& from)>;

struct BindOpenResult {
  std::uint16_t port = 0;  // the local port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the transport on the given local port (0: any) and starts reading
  // on the executor given to ReceiveOn; fails when there is none.
  virtual util::Result<BindOpenResult> Open(std::uint16_t port) = 0;
  // Closes it: the reads end and, once this returns, the handler is not
  // called again. Harmless when already closed.
  virtual util::Error Close() = 0;
  // Sets the firewall mark of outgoing packets, where supported.
  virtual util::Error SetMark(std::uint32_t mark) = 0;
  // Sends each buffer as one datagram to ep, in order; stops at the first
  // error.
  virtual util::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                           const Endpoint& ep) = 0;
  // Parses endpoint text ("1.2.3.4:51820", "[::1]:51820").
  virtual util::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams one Send may carry at most.
  virtual int BatchSize() const = 0;
  // From the next Open on, reads on ex and hands every datagram to handler
  // there. An empty executor or handler leaves the transport unable to open.
  virtual void ReceiveOn(const boost::asio::any_io_executor& ex, DatagramHandler handler) = 0;
};

}  // namespace dovrelinth::wireguard
