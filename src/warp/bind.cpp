#include "warp/bind.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "util/asio.h"
#include "wireguard/udp_bind.h"

namespace dovrelinth::warp {
namespace {

using udp = asio::ip::udp;
using wireguard::AddrPort;
using wireguard::EndpointPtr;
using wireguard::IpAddr;

// Message types that carry the reserved bytes: handshake initiation and
// response, cookie reply, transport data.
bool IsStampedType(std::span<const std::uint8_t> msg) {
  return msg.size() >= 4 && msg[0] >= 1 && msg[0] <= 4;
}

class WarpEndpoint final : public wireguard::Endpoint {
 public:
  explicit WarpEndpoint(AddrPort ap) : ap_(std::move(ap)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return ap_.ToString(); }
  std::vector<std::uint8_t> DstToBytes() const override { return wireguard::EndpointBytes(ap_); }
  IpAddr DstIP() const override { return ap_.addr; }
  IpAddr SrcIP() const override { return {}; }
  std::uint16_t DstPort() const override { return ap_.port; }

  const AddrPort& AP() const { return ap_; }
  void Set(const AddrPort& ap) { ap_ = ap; }

 private:
  AddrPort ap_;
};

AddrPort ToAddrPort(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {IpAddr::V4(std::span<const std::uint8_t, 4>(b.data(), 4)), ep.port()};
  }
  auto b = a.to_v6().to_bytes();
  return {IpAddr::V6(std::span<const std::uint8_t, 16>(b.data(), 16)).Unmap(), ep.port()};
}

util::Result<udp::endpoint> ToUdp(const AddrPort& ap) {
  if (!ap.addr.Is4()) return util::Errorf("no IPv4 socket for {}", ap.ToString());
  asio::ip::address_v4::bytes_type b;
  auto bytes = ap.addr.Bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return udp::endpoint(asio::ip::address_v4(b), ap.port);
}

// An open socket, shared by the bind and the receive function made for it.
// Close shuts it down (waking a blocked receiver); the descriptor goes when
// the last holder lets go, so no receiver ever uses a reused descriptor.
struct Socket {
  asio::io_context io;
  udp::socket sock{io};
  std::atomic<bool> closed{false};

  void Shutdown() {
    closed.store(true);
    boost::system::error_code ec;
    // Wake a blocked receiver: shutdown does it on Linux, an empty datagram
    // to ourselves does it everywhere else.
    const auto local = sock.local_endpoint(ec);
    if (!ec) {
      const udp::endpoint self(asio::ip::address_v4::loopback(), local.port());
      sock.send_to(asio::buffer(&kWakeByte, 0), self, 0, ec);
    }
    sock.shutdown(udp::socket::shutdown_both, ec);  // ENOTCONN is expected for UDP
  }
  static constexpr std::uint8_t kWakeByte = 0;
};

wireguard::ReceiveFunc MakeReceiver(std::shared_ptr<Socket> s) {
  return [s](std::span<const std::span<std::uint8_t>> bufs, std::span<int> sizes,
             std::span<EndpointPtr> eps) -> util::Result<int> {
    if (bufs.empty()) return 0;
    for (;;) {
      if (s->closed.load()) return wireguard::ErrNetClosed();
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n =
          s->sock.receive_from(asio::buffer(bufs[0].data(), bufs[0].size()), from, 0, ec);
      if (s->closed.load()) return wireguard::ErrNetClosed();
      if (ec) {
        // ICMP errors of earlier sends surface here on some systems (Windows);
        // they do not end the socket.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
        return util::Error::New(ec.message());
      }
      std::span<std::uint8_t> msg(bufs[0].data(), n);
      if (IsStampedType(msg)) msg[1] = msg[2] = msg[3] = 0;
      const AddrPort ap = ToAddrPort(from);
      auto* reuse = dynamic_cast<WarpEndpoint*>(eps[0].get());
      if (reuse && eps[0].use_count() == 1)
        reuse->Set(ap);
      else
        eps[0] = std::make_shared<WarpEndpoint>(ap);
      sizes[0] = static_cast<int>(n);
      return 1;
    }
  };
}

class WarpUDPBind final : public wireguard::Bind {
 public:
  explicit WarpUDPBind(ReservedBytes reserved) : reserved_(reserved) {}
  ~WarpUDPBind() override { (void)Close(); }

  util::Result<wireguard::BindOpenResult> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (v4_) return util::Error::New("bind is already open");
    auto s = std::make_shared<Socket>();
    boost::system::error_code ec;
    s->sock.open(udp::v4(), ec);
    if (!ec) s->sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return util::Error::New(fmt::format("listen udp4 :{}: {}", port, ec.message()));
    const std::uint16_t actual = s->sock.local_endpoint(ec).port();
    if (ec) return util::Error::New(ec.message());
    wireguard::BindOpenResult r;
    r.port = actual;
    r.fns.push_back(MakeReceiver(s));
    v4_ = std::move(s);
    return r;
  }

  util::Error Close() override {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(v4_);
    }
    if (s) s->Shutdown();
    return {};
  }

  util::Error SetMark(std::uint32_t) override { return {}; }

  util::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const wireguard::Endpoint& ep) override {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lk(mu_);
      s = v4_;
    }
    if (!s) return wireguard::ErrNetClosed();
    const auto* wep = dynamic_cast<const WarpEndpoint*>(&ep);
    if (!wep) return util::Error::New("endpoint type does not correspond with bind type");
    auto to = ToUdp(wep->AP());
    if (!to) return to.error();
    const bool stamp = reserved_ != ReservedBytes{};
    std::vector<std::uint8_t> copy;
    for (auto b : bufs) {
      std::span<const std::uint8_t> out = b;
      if (stamp && IsStampedType(b)) {
        // Never touch the caller's buffer: it may be retransmitted or reused.
        copy.assign(b.begin(), b.end());
        copy[1] = reserved_[0];
        copy[2] = reserved_[1];
        copy[3] = reserved_[2];
        out = copy;
      }
      boost::system::error_code ec;
      s->sock.send_to(asio::buffer(out.data(), out.size()), *to, 0, ec);
      if (s->closed.load()) return wireguard::ErrNetClosed();
      if (ec) return util::Error::New(ec.message());
    }
    return {};
  }

  util::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return ap.error();
    ap->addr = ap->addr.Unmap();
    return EndpointPtr(std::make_shared<WarpEndpoint>(*ap));
  }

  int BatchSize() const override { return 1; }

 private:
  const ReservedBytes reserved_;
  std::mutex mu_;
  std::shared_ptr<Socket> v4_;
};

}  // namespace

std::unique_ptr<wireguard::Bind> NewWarpUDPBind(ReservedBytes reserved) {
  return std::make_unique<WarpUDPBind>(reserved);
}

}  // namespace dovrelinth::warp
