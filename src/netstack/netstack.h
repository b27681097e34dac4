#pragma once
// A user-space TCP/IP stack (lwIP) behind a packet device. The WireGuard
// device takes the stack's outgoing IP packets from the packet device and
// writes the packets it decrypts into it; the network handle dials TCP
// through it and resolves names with the given DNS servers through it.
//
// One stack runs per process at a time; closing it (through either half)
// aborts its connections and frees it, after which a new one can be made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <stop_token>

#include "net/dial.h"
#include "util/error.h"
#include "wireguard/tun.h"

namespace dovrelinth::netstack {

namespace detail {
class Core;
}

// The stack's side of the tunnel, for the WireGuard device. Its packets go
// to the device's sink on the network thread; without a sink they are
// queued for Read, which blocks until the stack has a packet to send (for a
// consumer of the stack's own, such as a kernel TUN link in tests). Write
// hands it a received packet and never blocks (a full queue drops the
// packet, as IP may). Both fail with wireguard::ErrPacketDeviceClosed once
// closed.
class Device final : public wireguard::PacketDevice {
 public:
  explicit Device(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  util::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  util::Error Write(std::span<const std::uint8_t> packet) override;
  int MTU() const override;
  // Outgoing packets are handed over on the network thread as lwIP makes
  // them.
  bool SetPacketSink(PacketSink sink) override;
  // Closes the whole stack. Idempotent.
  util::Error Close() override;

 private:
  std::shared_ptr<detail::Core> core_;
};

// A connected loopback TCP socket whose other end is relayed to a TCP
// connection through the tunnel; for clients that need a socket (libcurl's
// CURLOPT_OPENSOCKETFUNCTION). The caller owns and closes the socket.
using NativeSocket = asio::ip::tcp::socket::native_handle_type;

class Net : public std::enable_shared_from_this<Net> {
 public:
  explicit Net(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Connects TCP ("tcp", "tcp4" or "tcp6") to "host:port" (an IPv6 host in
  // brackets). Names are resolved through the tunnel. A cancellation of the
  // awaiting coroutine ends the dial (an error of kind util::kCanceled); a
  // time limit is the caller's (net::WithTimeout).
  asio::awaitable<util::Result<std::unique_ptr<net::Stream>>> DialContext(std::string network,
                                                                          std::string address);
  // The dialer for the local proxy. It does not keep the stack open.
  net::DialContextFunc Dialer() const;
  // Resolves a host name through the tunnel (an address literal as is).
  // Cancelled like DialContext.
  asio::awaitable<util::Result<std::vector<std::string>>> LookupHost(std::string host);
  // Blocking: dials address and returns a connected loopback socket relayed
  // to it; a stop ends the dial at once (kind util::kCanceled). Never call
  // it on an I/O thread.
  util::Result<NativeSocket> DialSocket(std::stop_token stop, const std::string& address);

  // Closes the whole stack. Idempotent.
  void Close();

 private:
  std::shared_ptr<detail::Core> core_;
};

struct Netstack {
  std::shared_ptr<Device> device;
  std::shared_ptr<Net> net;
  // The strand lwIP runs on. A WireGuard device that receives on it hands
  // its packets to the stack directly, with no thread in between.
  asio::any_io_executor executor;
};

// local_addresses and dns_servers are IPv4/IPv6 address texts; mtu is the
// largest IP packet the tunnel carries. lwIP runs on a strand of executor,
// which is required: the stack owns no thread.
util::Result<Netstack> CreateNetstack(const std::vector<std::string>& local_addresses,
                                      const std::vector<std::string>& dns_servers, int mtu,
                                      asio::any_io_executor executor);

// The host and port a dial address names ("host:port", "[v6]:port"): the
// host must not be empty and the port must be 1 to 65535.
util::Error ParseDialAddress(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace dovrelinth::netstack
