#include "wireguard/udp_bind.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>

#include "util/asio.h"

namespace dovrelinth::wireguard {

namespace {

using udp = asio::ip::udp;

AddrPort toAddrPort(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {IpAddr::V4(std::span<const std::uint8_t, 4>(b.data(), 4)), ep.port()};
  }
  auto b = a.to_v6().to_bytes();
  return {IpAddr::V6(std::span<const std::uint8_t, 16>(b.data(), 16)).Unmap(), ep.port()};
}

udp::endpoint toUdpEndpoint(const AddrPort& ap, bool v6) {
  auto bytes = ap.addr.Bytes();
  if (ap.addr.Is4() && !v6) {
    asio::ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return {asio::ip::address_v4(b), ap.port};
  }
  asio::ip::address_v6::bytes_type b{};
  if (ap.addr.Is4()) {  // v4-mapped, for a v6-only host
    b[10] = b[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
  } else {
    std::copy(bytes.begin(), bytes.end(), b.begin());
  }
  return {asio::ip::address_v6(b), ap.port};
}

util::Error sysError(const boost::system::error_code& ec) { return util::Error::New(ec.message()); }

// The peer sends a whole congestion window in a burst; with the system's
// default buffer (about 200 KiB on Linux) the burst overflows while the
// receiver decrypts, and every drop is a TCP loss inside the tunnel. As
// wireguard-go does, ask for 7 MiB; the system may grant less (Linux caps
// it at net.core.rmem_max), which is no error.
void largeBuffers(udp::socket& sock) {
  constexpr int kSocketBuffer = 7 << 20;
  boost::system::error_code ignored;
  sock.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
  sock.set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
}

}  // namespace

bool ExecutorStopped(const asio::any_io_executor& ex) {
  auto stopped = [](const asio::any_io_executor& e) {
    const auto* io = e.target<asio::io_context::executor_type>();
    return io && io->context().stopped();
  };
  if (stopped(ex)) return true;
  if (const auto* st = ex.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = st->get_inner_executor();
    return stopped(inner);
  }
  if (const auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
    return st->get_inner_executor().context().stopped();
  return false;
}

namespace {

// One open socket, shared by the bind and its reader. It lives on the
// executor it is read on and is closed there, so that the pending read ends
// and the port is free once Shutdown returns.
struct Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}

  udp::socket sock;
  std::atomic<bool> closed{false};
  // Held while a datagram is handed over, so that Shutdown returns only
  // once no handler runs and none will.
  std::mutex deliver_mu;

  void Shutdown() {
    {
      std::lock_guard lk(deliver_mu);
      closed.store(true);
    }
    auto ex = sock.get_executor();
    if (ExecutorStopped(ex)) {
      // Nobody runs the executor any more: nothing can race with us.
      boost::system::error_code ec;
      sock.close(ec);
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto closed_there = done->get_future();
    asio::post(ex, [this, done] {
      boost::system::error_code ec;
      sock.close(ec);
      done->set_value();
    });
    // Bounded: called on the executor itself it cannot finish first, and
    // the socket then closes just after.
    closed_there.wait_for(std::chrono::seconds(2));
  }
};

// Reads one socket for as long as it is open: an asynchronous read waits
// for the first datagram, and what else the socket holds by then is taken
// at once (see kBatch). The pending read holds the reader and the socket.
struct Reader : std::enable_shared_from_this<Reader> {
  Reader(std::shared_ptr<Socket> s, std::shared_ptr<const UdpFlavor> f, DatagramHandler h)
      : sock(std::move(s)), flavor(std::move(f)), handler(std::move(h)), buf(kMaxDatagram) {}

  static constexpr std::size_t kMaxDatagram = 65535;
  // Datagrams taken per wake-up. A peer sends a window's worth in a burst;
  // each completion of an asynchronous read is a pass through the I/O
  // pool's queue, often a wake-up of another thread, which costs more than
  // the datagram's decryption. Reading the rest of the burst straight from
  // the (non-blocking) socket costs one system call each and hands the
  // stack its packets together. Bounded, so that one busy socket cannot
  // hold a thread of the pool for long.
  static constexpr int kBatch = 64;

  void Start() {
    sock->sock.async_receive_from(
        asio::buffer(buf), from,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->OnRead(ec, n);
        });
  }

  static bool Transient(const boost::system::error_code& ec) {
    // ICMP errors from earlier sends surface here on some systems; they
    // are not fatal to the socket.
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size;
  }

  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (sock->closed.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Anything but a transient error stops the reading.
      if (Transient(ec)) Start();
      return;
    }
    if (!Deliver(n)) return;
    for (int i = 1; i < kBatch; ++i) {
      boost::system::error_code rec;
      const std::size_t k = sock->sock.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) {
        if (Transient(rec)) continue;
        break;  // nothing more for now; a lasting error comes back from Start
      }
      if (!Deliver(k)) return;
    }
    Start();
  }

  // Hands one datagram read into buf to the handler; false once closed.
  bool Deliver(std::size_t n) {
    auto d = std::span<std::uint8_t>(buf.data(), n);
    flavor->OnReceive(d);
    const AddrPort ap = toAddrPort(from);
    UdpEndpoint* reuse = ep ? flavor->Own(*ep) : nullptr;
    if (reuse && ep.use_count() == 1)
      reuse->SetDst(ap);
    else
      ep = flavor->NewEndpoint(ap);
    std::lock_guard lk(sock->deliver_mu);
    if (sock->closed.load()) return false;
    handler(d, ep);
    return true;
  }

  std::shared_ptr<Socket> sock;
  std::shared_ptr<const UdpFlavor> flavor;
  DatagramHandler handler;
  std::vector<std::uint8_t> buf;
  udp::endpoint from;
  EndpointPtr ep;
};

class UdpBind final : public Bind {
 public:
  explicit UdpBind(std::shared_ptr<const UdpFlavor> flavor) : flavor_(std::move(flavor)) {}
  ~UdpBind() override { (void)Close(); }

  util::Result<BindOpenResult> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (v4_ || v6_) return util::Error::New("bind is already open");
    if (!ex_ || !handler_) return util::Error::New("udp bind: no executor to receive on");
    auto v4 = std::make_shared<Socket>(ex_);
    boost::system::error_code ec;
    v4->sock.open(udp::v4(), ec);
    if (!ec) largeBuffers(v4->sock);
    if (!ec) v4->sock.bind(udp::endpoint(udp::v4(), port), ec);
    if (!ec) v4->sock.non_blocking(true, ec);
    if (ec) return util::Wrapf(sysError(ec), "listen udp4 :{}", port);
    const std::uint16_t actual = v4->sock.local_endpoint(ec).port();
    if (ec) return sysError(ec);

    // IPv6 is best effort: hosts without it still work over IPv4.
    std::shared_ptr<Socket> v6;
    if (flavor_->WantsIPv6()) {
      v6 = std::make_shared<Socket>(ex_);
      v6->sock.open(udp::v6(), ec);
      if (!ec) v6->sock.set_option(asio::ip::v6_only(true), ec);
      if (!ec) largeBuffers(v6->sock);
      if (!ec) v6->sock.bind(udp::endpoint(udp::v6(), actual), ec);
      if (!ec) v6->sock.non_blocking(true, ec);
      if (ec) v6.reset();
    }

    BindOpenResult r;
    r.port = actual;
    std::make_shared<Reader>(v4, flavor_, handler_)->Start();
    if (v6) std::make_shared<Reader>(v6, flavor_, handler_)->Start();
    v4_ = std::move(v4);
    v6_ = std::move(v6);
    return r;
  }

  util::Error Close() override {
    std::shared_ptr<Socket> v4, v6;
    {
      std::lock_guard lk(mu_);
      v4 = std::move(v4_);
      v6 = std::move(v6_);
    }
    if (v4) v4->Shutdown();
    if (v6) v6->Shutdown();
    return {};
  }

  util::Error SetMark(std::uint32_t) override { return {}; }

  util::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const Endpoint& ep) override {
    const UdpEndpoint* uep = flavor_->Own(ep);
    if (!uep) return util::Error::New("endpoint type does not correspond with bind type");
    std::shared_ptr<Socket> s;
    bool as_v6 = false;
    {
      std::lock_guard lk(mu_);
      if (uep->Dst().addr.Is4()) {
        s = v4_;
      } else {
        s = v6_;
        as_v6 = true;
      }
    }
    if (!s) {
      if (!as_v6) return ErrNetClosed();
      std::lock_guard lk(mu_);
      if (!v4_) return ErrNetClosed();
      return util::Error::New("no IPv6 socket for " + uep->DstToString());
    }
    const udp::endpoint to = toUdpEndpoint(uep->Dst(), as_v6);
    UdpHead head;
    for (auto b : bufs) {
      boost::system::error_code ec;
      const std::size_t k =
          std::min(flavor_->RewriteHead(b, head), std::min(head.size(), b.size()));
      // A rewritten head goes out from its own buffer, the rest from the
      // caller's: one datagram, no copy of the message.
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), k),
                                                    asio::buffer(b.data() + k, b.size() - k)};
      s->sock.send_to(parts, to, 0, ec);
      // The socket is non-blocking for its reader; a full send buffer
      // holds the sender back until there is room, as a blocking send
      // would, rather than lose the datagram.
      while ((ec == asio::error::would_block || ec == asio::error::try_again) &&
             !s->closed.load()) {
        s->sock.wait(udp::socket::wait_write, ec);
        if (!ec) s->sock.send_to(parts, to, 0, ec);
      }
      if (s->closed.load()) return ErrNetClosed();
      if (ec) return sysError(ec);
    }
    return {};
  }

  util::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return ap.error();
    ap->addr = ap->addr.Unmap();
    return flavor_->NewEndpoint(*ap);
  }

  int BatchSize() const override { return 1; }

  void ReceiveOn(const asio::any_io_executor& ex, DatagramHandler handler) override {
    std::lock_guard lk(mu_);
    ex_ = ex;
    handler_ = std::move(handler);
  }

 private:
  const std::shared_ptr<const UdpFlavor> flavor_;
  asio::any_io_executor ex_;  // the sockets live and are read there
  DatagramHandler handler_;
  std::mutex mu_;
  std::shared_ptr<Socket> v4_;
  std::shared_ptr<Socket> v6_;
};

}  // namespace

std::vector<std::uint8_t> EndpointBytes(const AddrPort& ap) {
  auto b = ap.addr.Bytes();
  std::vector<std::uint8_t> out(b.begin(), b.end());
  out.insert(out.end(), ap.addr.Zone().begin(), ap.addr.Zone().end());
  out.push_back(std::uint8_t(ap.port & 0xff));
  out.push_back(std::uint8_t(ap.port >> 8));
  return out;
}

std::vector<std::uint8_t> UdpEndpoint::DstToBytes() const { return EndpointBytes(dst_); }

std::unique_ptr<Bind> NewUdpBind() {
  static const auto plain = std::make_shared<const UdpFlavorOf<UdpEndpoint>>();
  return NewUdpBind(plain);
}

std::unique_ptr<Bind> NewUdpBind(std::shared_ptr<const UdpFlavor> flavor) {
  return std::make_unique<UdpBind>(std::move(flavor));
}

}  // namespace dovrelinth::wireguard
