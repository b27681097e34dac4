#pragma once
// The UDP transport ("bind") the WireGuard device sends and receives its
// datagrams through, and the endpoints it sends them to. The device only
// talks to these two interfaces, so a transport with its own behaviour (for
// example one that rewrites header bytes) plugs in without changing the
// device.
//
// Threading contract:
//  - Open and Close are called by the device from one thread at a time.
//  - Each receive function returned by Open is run in a loop by its own
//    device thread; it blocks until at least one datagram arrives. After
//    Close it must return ErrNetClosed() (also when it was blocked), which
//    ends that loop.
//  - A transport that reads asynchronously accepts ReceiveOn before Open:
//    it then reads on that executor, hands each datagram to the handler
//    there and Open returns no receive functions. Once Close has returned,
//    the handler is not called again.
//  - Send may be called from several device threads at once.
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

// Reads datagrams into bufs (each at least one long; n == bufs.size() ==
// sizes.size() == eps.size()), sets sizes[i] and eps[i] for each datagram
// received and returns how many there are. A receive function may reuse the
// Endpoint object already in eps[i] when nobody else holds it
// (use_count() == 1) so that the steady state allocates nothing; holders
// therefore copy the shared_ptr, never the pointee.
using ReceiveFunc =
    std::function<util::Result<int>(std::span<const std::span<std::uint8_t>> bufs,
                                    std::span<int> sizes, std::span<EndpointPtr> eps)>;

// Whether ex is (a strand of) an I/O context that has been stopped: nothing
// queued there will run any more, so waiting for it would be in vain.
bool ExecutorStopped(const boost::asio::any_io_executor& ex);

// One datagram read asynchronously (valid, and writable in place, during
// the call only) and where it came from. The handler may keep a copy of the
// endpoint pointer; the transport then makes a new one for the next.
using DatagramHandler =
    std::function<void(std::span<std::uint8_t> datagram, const EndpointPtr& from)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> fns;
  std::uint16_t port = 0;  // the local port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the transport on the given local port (0: any).
  virtual util::Result<BindOpenResult> Open(std::uint16_t port) = 0;
  // Closes it; receive functions then return ErrNetClosed(). Harmless when
  // already closed.
  virtual util::Error Close() = 0;
  // Sets the firewall mark of outgoing packets, where supported.
  virtual util::Error SetMark(std::uint32_t mark) = 0;
  // Sends each buffer as one datagram to ep, in order; stops at the first
  // error.
  virtual util::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                           const Endpoint& ep) = 0;
  // Parses endpoint text ("1.2.3.4:51820", "[::1]:51820").
  virtual util::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams one receive call or one Send may carry at most.
  virtual int BatchSize() const = 0;
  // From the next Open on, reads on ex and hands every datagram to handler
  // there, with no thread of its own. False when the transport only offers
  // receive functions.
  virtual bool ReceiveOn(const boost::asio::any_io_executor& ex, DatagramHandler handler) {
    (void)ex;
    (void)handler;
    return false;
  }
};

}  // namespace dovrelinth::wireguard
