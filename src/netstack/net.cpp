#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "netstack/core.h"
#include "netstack/netstack.h"
#include "netstack/tcp_conn.h"
#include "platform/env.h"
#include "util/format.h"
#include "util/hostport.h"

namespace dovrelinth::netstack {

using detail::Await;
using detail::AwaitCancellable;
using detail::Completion;
using detail::Core;
using detail::LookupOutcome;
using detail::TcpConn;
using detail::TcpStream;

namespace {

util::Error ClosedError() {
  return util::Error::FromCode(make_error_code(asio::error::operation_aborted),
                               "netstack: network closed");
}

// Strict numeric address parsing (no inet_aton shorthands).
bool ParseIp(const std::string& text, ip_addr_t& out) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memset(&out, 0, sizeof out);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
  }
  return true;
}

// Canonical text (lower-case, RFC 5952 for IPv6).
std::string IpText(const ip_addr_t& ip) {
  if (IP_IS_V4_VAL(ip)) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &ip_2_ip4(&ip)->addr, 4);
    return asio::ip::address_v4(b).to_string();
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip_2_ip6(&ip)->addr, 16);
  return asio::ip::address_v6(b).to_string();
}

bool Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Internal coroutines take references: their callers await them at once
// with named arguments (see Await). They are cut short by a cancellation of
// the awaiting coroutine, and check its state before each wait, as a
// cancellation that came earlier reaches no slot.
asio::awaitable<util::Result<std::vector<ip_addr_t>>> Resolve(const std::shared_ptr<Core>& core,
                                                              const std::string& host) {
  ip_addr_t ip;
  if (ParseIp(host, ip)) co_return std::vector<ip_addr_t>{ip};
  std::string what = "lookup " + host;
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs)) co_return util::Error::Wrap(what, util::CanceledError());
  // The lookup's id is known on the network thread only; the cancellation
  // is posted there after the start, so it finds the id.
  auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto init = [core, host, id](Completion<LookupOutcome> done) {
    core->PostOr([core, host, id, done = std::move(done)](bool live) mutable {
      if (!live) {
        done(LookupOutcome{ClosedError(), {}});
      } else {
        std::uint64_t lid = 0;
        core->Lookup(host, std::move(done), &lid);
        id->store(lid);
      }
    });
  };
  auto cancel = [core, id, what] {
    core->Post([core, id, what] {
      core->CancelLookup(id->load(), util::Error::Wrap(what, util::CanceledError()));
    });
  };
  auto out = co_await AwaitCancellable<LookupOutcome>(init, cancel);
  if (out.err) co_return out.err;
  co_return std::move(out.addrs);
}

asio::awaitable<util::Error> Connect(const std::shared_ptr<TcpConn>& conn, const ip_addr_t& ip,
                                     const std::uint16_t& port) {
  auto init = [conn, ip, port](Completion<util::Error> done) {
    conn->StartConnect(ip, port, std::move(done));
  };
  auto cancel = [conn] { conn->CancelConnect(util::CanceledError()); };
  util::Error err = co_await AwaitCancellable<util::Error>(init, cancel);
  co_return err;
}

asio::awaitable<util::Result<std::unique_ptr<net::Stream>>> DialRef(
    const std::shared_ptr<Core>& core, const std::string& network, const std::string& address) {
  bool want4 = network == "tcp" || network == "tcp4";
  bool want6 = network == "tcp" || network == "tcp6";
  if (!want4 && !want6) co_return util::Errorf("dial {}: unknown network {}", network, network);
  std::string host;
  std::uint16_t port = 0;
  if (auto err = ParseDialAddress(address, host, port))
    co_return util::Error::Wrap(fmt::format("dial {} {}", network, address), err);
  if (core->Closed()) co_return ClosedError();
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs))
    co_return util::Error::Wrap(fmt::format("dial {} {}", network, address), util::CanceledError());

  auto addrs = co_await Resolve(core, host);
  if (!addrs)
    co_return util::Error::Wrap(fmt::format("dial {} {}", network, address), addrs.error());

  // (Plain index loop and no co_return inside it: GCC 12 mishandles
  // locals of coroutines that return from within range-for loops.)
  std::shared_ptr<TcpConn> connected;
  util::Error last;
  for (std::size_t i = 0; i < addrs->size() && !connected; ++i) {
    const ip_addr_t ip = (*addrs)[i];
    if ((IP_IS_V4_VAL(ip) && !want4) || (IP_IS_V6_VAL(ip) && !want6)) continue;
    if (Cancelled(cs)) {
      last = util::Error::Wrap(fmt::format("dial {} {}", network, address), util::CanceledError());
      break;
    }
    auto conn = std::make_shared<TcpConn>(core);
    util::Error err = co_await Connect(conn, ip, port);
    if (err) {
      last = std::move(err);
    } else {
      connected = std::move(conn);
    }
  }
  if (connected) {
    std::unique_ptr<net::Stream> stream = std::make_unique<TcpStream>(std::move(connected));
    co_return util::Result<std::unique_ptr<net::Stream>>(std::move(stream));
  }
  if (!last) last = util::Errorf("dial {} {}: no suitable address", network, address);
  co_return last;
}

asio::awaitable<util::Result<std::vector<std::string>>> LookupText(std::shared_ptr<Core> core,
                                                                   std::string host) {
  auto addrs = co_await Resolve(core, host);
  if (!addrs) co_return addrs.error();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addrs->size(); ++i) out.push_back(IpText((*addrs)[i]));
  co_return out;
}

// The dialer's entry: owns its arguments for as long as the dial runs.
asio::awaitable<util::Result<std::unique_ptr<net::Stream>>> Dial(std::shared_ptr<Core> core,
                                                                 std::string network,
                                                                 std::string address) {
  auto r = co_await DialRef(core, network, address);
  co_return r;
}

// ---- loopback socket relayed to a tunnel stream ---------------------------

struct Bridge {
  explicit Bridge(asio::ip::tcp::socket s, std::unique_ptr<net::Stream> st)
      : sock(std::move(s)), stream(std::move(st)) {}
  asio::ip::tcp::socket sock;
  std::unique_ptr<net::Stream> stream;
  int running = 2;
  void Done() {
    if (--running > 0) return;
    boost::system::error_code ec;
    sock.close(ec);
    stream->Close();
  }
};

asio::awaitable<void> TunnelToSocket(std::shared_ptr<Bridge> b) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await b->stream->ReadSome(asio::buffer(buf));
    boost::system::error_code ec;
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        b->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      } else {
        b->sock.close(ec);
      }
      break;
    }
    co_await asio::async_write(b->sock, asio::buffer(buf.data(), r.n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      b->stream->Close();
      break;
    }
  }
  b->Done();
}

asio::awaitable<void> SocketToTunnel(std::shared_ptr<Bridge> b) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await b->sock.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        b->stream->ShutdownWrite();
      } else {
        b->stream->Close();
      }
      break;
    }
    auto r = co_await b->stream->Write(asio::buffer(buf.data(), n));
    if (r.ec) {
      b->sock.close(ec);
      break;
    }
  }
  b->Done();
}

struct BridgeOutcome {
  util::Error err;
  NativeSocket sock{asio::detail::invalid_socket};
};

asio::awaitable<BridgeOutcome> OpenBridge(std::shared_ptr<Core> core, std::string address) {
  std::string network = "tcp";
  auto stream = co_await DialRef(core, network, address);
  if (!stream) co_return BridgeOutcome{stream.error()};
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs))
    co_return BridgeOutcome{util::Error::Wrap("dial tcp " + address, util::CanceledError())};
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acc(ex);
  asio::ip::tcp::socket server(ex);
  // The end handed out is made with the plain socket calls and never joins
  // this I/O service: on Windows a socket tied to an I/O completion port can
  // be untied only from 8.1 on (Asio's release fails before, and under
  // Wine), and the caller ties it to its own.
  namespace ops = asio::detail::socket_ops;
  asio::detail::socket_holder client;
  asio::ip::tcp::endpoint clientAddr;
  acc.open(asio::ip::tcp::v4(), ec);
  // No other process may bind the port between our listen and our connect.
  if (!ec) {
    if (util::Error err =
            platform::PrepareListenerSocket(static_cast<std::uintptr_t>(acc.native_handle())))
      co_return BridgeOutcome{util::Error::Wrap("netstack: loopback socket", err)};
  }
  if (!ec) acc.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acc.listen(1, ec);
  if (!ec) client.reset(ops::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, ec));
  if (!ec) {
    const asio::ip::tcp::endpoint listening = acc.local_endpoint(ec);
    // Loopback: completes at once, into the listener's backlog.
    if (!ec) ops::connect(client.get(), listening.data(), listening.size(), ec);
  }
  if (!ec) {
    std::size_t len = clientAddr.capacity();
    ops::getsockname(client.get(), clientAddr.data(), &len, ec);
    if (!ec) clientAddr.resize(len);
  }
  if (!ec) co_await acc.async_accept(server, asio::redirect_error(asio::use_awaitable, ec));
  // Only our own socket may be the other end.
  if (!ec && server.remote_endpoint(ec) != clientAddr)
    ec = make_error_code(asio::error::access_denied);
  boost::system::error_code ignored;
  acc.close(ignored);
  if (ec)
    co_return BridgeOutcome{
        util::Error::FromCode(ec, "netstack: loopback socket: " + ec.message())};
  auto b = std::make_shared<Bridge>(std::move(server), std::move(*stream));
  core->AtShutdown([w = std::weak_ptr<Bridge>(b)] {
    if (auto b = w.lock()) {
      boost::system::error_code ec;
      b->sock.close(ec);
    }
  });
  asio::co_spawn(ex, TunnelToSocket(b), asio::detached);
  asio::co_spawn(ex, SocketToTunnel(b), asio::detached);
  co_return BridgeOutcome{{}, client.release()};
}

}  // namespace

util::Error ParseDialAddress(const std::string& address, std::string& host, std::uint16_t& port) {
  auto hp = util::SplitHostPort(address);
  if (!hp) return hp.error();
  if (hp->host.empty()) return util::Error::New("missing host in address");
  const auto number = util::ParsePort(hp->port);
  if (!number || *number == 0) return util::Errorf("invalid port {}", util::Quote(hp->port));
  host = std::string(hp->host);
  port = *number;
  return {};
}

// ---- Device ------------------------------------------------------------

Device::~Device() { (void)Close(); }
util::Result<std::size_t> Device::Read(std::span<std::uint8_t> buf) {
  return core_->ReadPacket(buf);
}
util::Error Device::Write(std::span<const std::uint8_t> packet) {
  return core_->WritePacket(packet);
}
int Device::MTU() const { return core_->Mtu(); }
bool Device::SetPacketSink(PacketSink sink) { return core_->SetPacketSink(std::move(sink)); }
util::Error Device::Close() {
  core_->Close();
  return {};
}

// ---- Net -----------------------------------------------------------------------

Net::~Net() { Close(); }
void Net::Close() { core_->Close(); }

asio::awaitable<util::Result<std::unique_ptr<net::Stream>>> Net::DialContext(std::string network,
                                                                             std::string address) {
  return Dial(core_, std::move(network), std::move(address));
}

net::DialContextFunc Net::Dialer() const {
  return [core = core_](std::string network, std::string address) {
    return Dial(core, std::move(network), std::move(address));
  };
}

asio::awaitable<util::Result<std::vector<std::string>>> Net::LookupHost(std::string host) {
  return LookupText(core_, std::move(host));
}

namespace {

// Where DialSocket waits for the bridge. The first outcome counts; a socket
// that comes when nobody waits any more is closed.
struct SocketWait {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<util::Result<NativeSocket>> out;
  bool abandoned = false;

  void Set(util::Result<NativeSocket> r) {
    {
      std::lock_guard lk(mu);
      if (!out && !abandoned) {
        out = std::move(r);
        cv.notify_all();
        return;
      }
    }
    if (r) {
      boost::system::error_code ec;
      asio::detail::socket_ops::state_type state = 0;
      asio::detail::socket_ops::close(*r, state, true, ec);
    }
  }
};

}  // namespace

util::Result<NativeSocket> Net::DialSocket(std::stop_token stop, const std::string& address) {
  if (core_->OnNetworkThread())
    return util::Error::New("netstack: DialSocket on the network thread");
  const auto canceled = [&] {
    return util::Error::Wrap("dial tcp " + address, util::CanceledError());
  };
  if (stop.stop_requested()) return canceled();
  // The dial runs on the network thread. A stop reaches it there as a
  // cancellation (a signal is emitted on the thread of its coroutine); the
  // signal lives as long as anything that may still emit it. A stack that
  // closes first ends the wait from its shutdown: the work it stops then
  // never reports.
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto wait = std::make_shared<SocketWait>();
  core_->PostOr([core = core_, address, wait, sig](bool live) {
    if (!live) {
      wait->Set(ClosedError());
      return;
    }
    core->AtShutdown([w = std::weak_ptr<SocketWait>(wait)] {
      if (auto wait = w.lock()) wait->Set(ClosedError());
    });
    asio::co_spawn(core->Executor(), OpenBridge(core, address),
                   asio::bind_cancellation_slot(
                       sig->slot(), [wait, sig](std::exception_ptr e, BridgeOutcome r) {
                         if (e) {
                           wait->Set(util::Error::New("netstack: loopback socket failed"));
                         } else if (r.err) {
                           wait->Set(std::move(r.err));
                         } else {
                           wait->Set(r.sock);
                         }
                       }));
  });
  std::unique_lock lk(wait->mu);
  const auto ready = [&] { return wait->out.has_value(); };
  if (!wait->cv.wait(lk, stop, ready)) {
    lk.unlock();
    core_->Post([sig] { sig->emit(asio::cancellation_type::terminal); });
    lk.lock();
    // The cancelled dial reports at once; a stack that no longer runs
    // never does.
    if (!wait->cv.wait_for(lk, std::chrono::seconds(2), ready)) {
      wait->abandoned = true;
      return canceled();
    }
  }
  return std::move(*wait->out);
}

// ---- CreateNetstack ----------------------------------------------------------

util::Result<Netstack> CreateNetstack(const std::vector<std::string>& local_addresses,
                                      const std::vector<std::string>& dns_servers, int mtu,
                                      asio::any_io_executor executor) {
  Core::Options opts;
  opts.mtu = mtu;
  opts.executor = std::move(executor);
  for (const auto& a : local_addresses) {
    ip_addr_t ip;
    if (!ParseIp(a, ip)) return util::Errorf("netstack: invalid local address {}", util::Quote(a));
    opts.local.push_back(ip);
  }
  for (const auto& a : dns_servers) {
    ip_addr_t ip;
    if (!ParseIp(a, ip)) return util::Errorf("netstack: invalid DNS server {}", util::Quote(a));
    opts.dns.push_back(ip);
  }
  auto core = Core::Start(opts);
  if (!core) return core.error();
  asio::any_io_executor ex = (*core)->Executor();
  return Netstack{std::make_shared<Device>(*core), std::make_shared<Net>(*core), std::move(ex)};
}

}  // namespace dovrelinth::netstack
