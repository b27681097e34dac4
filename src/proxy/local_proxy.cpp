#include "util/asio.h"

#include "proxy/local_proxy.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "net/timeout.h"
#include "platform/env.h"
#include "proxy/protocol.h"

namespace dovrelinth::proxy {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using net::DialContextFunc;
using net::IoResult;
using net::Stream;

constexpr auto kUse = asio::use_awaitable;

// Counts the accept task and the live connection tasks.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long n_ = 0;
};

// A relay copy buffer that starts small, so that an idle connection costs
// little, and grows while reads keep filling it. A client that stops
// reading leaves one full buffer waiting on its write, so the largest is
// what a thousand stalled clients can afford; larger ones gain nothing in
// speed.
class CopyBuffer {
 public:
  static constexpr std::size_t kMin = 2 * 1024;
  static constexpr std::size_t kMax = 64 * 1024;

  asio::mutable_buffer Get() {
    if (!p_) p_ = std::make_unique<char[]>(cap_);
    return {p_.get(), cap_};
  }
  asio::const_buffer Data(std::size_t n) const { return {p_.get(), n}; }
  // Adjusts the size for the next read after one that returned n bytes.
  void Adapt(std::size_t n) {
    if (n == cap_ && cap_ < kMax) {
      cap_ = std::min(cap_ * 4, kMax);
      p_.reset();
    } else if (n <= kMin / 2 && cap_ > kMin) {
      cap_ = kMin;
      p_.reset();
    }
  }

 private:
  std::unique_ptr<char[]> p_;
  std::size_t cap_ = kMin;
};

// The client's socket is non-blocking, and what can be done at once is
// done at once: only a read that finds nothing, or a write that finds the
// socket full, waits. A finished asynchronous operation resumes the
// connection through the I/O pool's queue, often on another thread that
// has to be woken first; a new connection makes several exchanges before
// its first byte, and a transfer one per buffer, so that costs far more
// than the system call.
asio::awaitable<std::pair<error_code, std::size_t>> ReadSomeNow(tcp::socket& s,
                                                                asio::mutable_buffer b) {
  error_code ec;
  std::size_t n = s.read_some(b, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair(ec, n);
  n = co_await s.async_read_some(b, asio::redirect_error(kUse, ec));
  co_return std::pair(ec, n);
}

asio::awaitable<error_code> WriteAllNow(tcp::socket& s, asio::const_buffer b) {
  error_code ec;
  const std::size_t n = s.write_some(b, ec);
  if (!ec && n == b.size()) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  ec = {};
  co_await asio::async_write(s, b + n, asio::redirect_error(kUse, ec));
  co_return ec;
}

// The client side of one connection. All of it lives on the connection's
// strand. The deadline closes the socket unless the relay has begun, which
// makes any pending or later read or write fail.
struct ClientConn : std::enable_shared_from_this<ClientConn> {
  explicit ClientConn(tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}

  tcp::socket sock;
  asio::steady_timer deadline;
  // The time limit of the dial made for this connection, if any.
  std::shared_ptr<asio::steady_timer> dialLimit;
  bool relaying = false;
  // Run once when the relay begins.
  std::function<void()> onRelay;
  // The buffered reader: bytes read from the client and not yet consumed.
  std::string buf;
  std::size_t pos = 0;

  std::string_view Buffered() const { return {buf.data() + pos, buf.size() - pos}; }
  void Consume(std::size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }
  void ReleaseBuffer() {
    std::string().swap(buf);
    pos = 0;
  }

  void ArmDeadline(Clock::duration d) {
    deadline.expires_after(d);
    deadline.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto c = w.lock(); c && !c->relaying) c->Close();
    });
  }
  // The timers' waits are left to end with the connection (their handlers
  // do nothing once relaying): cancelling them here would queue two
  // handlers, and wake another thread for them, just as the first bytes go.
  void ClearDeadline() {
    relaying = true;
    if (onRelay) std::exchange(onRelay, nullptr)();
  }
  void CancelTimers() {
    deadline.cancel();
    if (dialLimit) dialLimit->cancel();
  }

  // Reads once more into the buffer (at most kClientReadSize bytes), keeping
  // the unconsumed bytes; fails when they would exceed limit.
  asio::awaitable<error_code> ReadMore(std::size_t limit = kMaxRequestHead) {
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    if (buf.size() >= limit) co_return asio::error::message_size;
    std::size_t old = buf.size();
    buf.resize(old + kClientReadSize);
    auto [ec, n] = co_await ReadSomeNow(sock, asio::buffer(buf.data() + old, kClientReadSize));
    buf.resize(old + n);
    co_return ec;
  }

  asio::awaitable<error_code> Write(asio::const_buffer b) {
    error_code ec = co_await WriteAllNow(sock, b);
    co_return ec;
  }

  void Close() {
    error_code ec;
    sock.close(ec);
  }
};

asio::const_buffer Bytes(std::string_view s) { return asio::buffer(s.data(), s.size()); }

template <std::size_t N>
asio::const_buffer Bytes(const std::array<std::uint8_t, N>& a) {
  return asio::buffer(a.data(), a.size());
}

}  // namespace

struct LocalProxyServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string a, DialContextFunc d, std::string pac, LocalProxyOptions o,
       asio::any_io_executor e)
      : addr(std::move(a)),
        dialFn(std::move(d)),
        opts(std::move(o)),
        ex(std::move(e)),
        acceptStrand(asio::make_strand(ex)),
        pacScript(std::move(pac)) {}

  const std::string addr;
  const DialContextFunc dialFn;
  const LocalProxyOptions opts;
  const asio::any_io_executor ex;
  const asio::strand<asio::any_io_executor> acceptStrand;

  std::mutex mu;
  std::shared_ptr<tcp::acceptor> ln;  // guarded by mu
  std::string pacScript;              // guarded by mu
  // The time limits of the dials in progress, each on its connection's
  // strand: Close cancels them, which cuts the dials short.
  std::set<std::shared_ptr<asio::steady_timer>> dialTimers;  // guarded by mu

  WaitGroup wg;
  std::atomic<bool> closed{false};

  std::string getPACScript() {
    std::lock_guard lk(mu);
    return pacScript;
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener);
  // counted: the connection is still among the tasks Close waits for.
  asio::awaitable<void> handleConn(tcp::socket sock, std::shared_ptr<std::atomic<bool>> counted);
  asio::awaitable<void> handleSOCKS5(std::shared_ptr<ClientConn> c);
  asio::awaitable<void> handleHTTP(std::shared_ptr<ClientConn> c);
  asio::awaitable<void> relayBidirectional(std::shared_ptr<ClientConn> c,
                                           std::shared_ptr<Stream> target);
  // Dials target for c with the dial time limit, cut short by Close; null
  // on failure (the cause never reaches the client).
  asio::awaitable<std::unique_ptr<Stream>> dial(ClientConn& c, const std::string& target);
  // False once closing: no dial may start then.
  bool trackDial(const std::shared_ptr<asio::steady_timer>& timer);
  void untrackDial(const std::shared_ptr<asio::steady_timer>& timer);
};

namespace {

// Errors after which accepting can succeed again once some connections have
// ended; anything else ends the accept loop.
bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> copyClientToTarget(std::shared_ptr<ClientConn> c,
                                         std::shared_ptr<Stream> target) {
  // Bytes that arrived with the request go first.
  bool ok = true;
  if (!c->Buffered().empty()) ok = !(co_await target->Write(Bytes(c->Buffered()))).ec;
  c->ReleaseBuffer();
  CopyBuffer b;
  while (ok) {
    auto [ec, n] = co_await ReadSomeNow(c->sock, b.Get());
    if (ec) break;
    if ((co_await target->Write(b.Data(n))).ec) break;
    b.Adapt(n);
  }
  target->ShutdownWrite();
}

asio::awaitable<void> copyTargetToClient(std::shared_ptr<ClientConn> c,
                                         std::shared_ptr<Stream> target) {
  CopyBuffer b;
  for (;;) {
    IoResult r = co_await target->ReadSome(b.Get());
    if (r.ec) break;
    error_code ec = co_await WriteAllNow(c->sock, b.Data(r.n));
    if (ec) break;
    b.Adapt(r.n);
  }
  error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

bool LocalProxyServer::Impl::trackDial(const std::shared_ptr<asio::steady_timer>& timer) {
  std::lock_guard lk(mu);
  if (closed) return false;
  dialTimers.insert(timer);
  return true;
}

void LocalProxyServer::Impl::untrackDial(const std::shared_ptr<asio::steady_timer>& timer) {
  std::lock_guard lk(mu);
  dialTimers.erase(timer);
}

asio::awaitable<std::unique_ptr<Stream>> LocalProxyServer::Impl::dial(ClientConn& c,
                                                                      const std::string& target) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, opts.dialTimeout);
  // Registered and awaited in one step on this strand: a Close after the
  // registration posts its cancel behind the start of the wait.
  if (!trackDial(timer)) co_return nullptr;
  // The timer's end, by expiry or by Close, cancels the dial. A dial that
  // has ended leaves the timer to the connection, which cancels it when it
  // ends: the reply to the client is what comes next here.
  struct Limit {
    asio::cancellation_signal cut;
    bool over = false;
  };
  auto limit = std::make_shared<Limit>();
  timer->async_wait([limit](error_code) {
    if (!limit->over) limit->cut.emit(asio::cancellation_type::terminal);
  });
  auto op = net::detail::Boxed(dialFn("tcp", target));
  auto token = asio::bind_cancellation_slot(limit->cut.slot(), kUse);
  std::optional<util::Result<std::unique_ptr<Stream>>> r;
  try {
    r = co_await asio::co_spawn(ex, std::move(op), token);
  } catch (const std::exception&) {
    r.reset();
  }
  limit->over = true;
  untrackDial(timer);
  if (c.dialLimit) c.dialLimit->cancel();
  c.dialLimit = std::move(timer);
  if (!r || !*r || !r->value()) co_return nullptr;
  co_return std::move(r->value());
}

asio::awaitable<void> LocalProxyServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> listener) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    auto strand = asio::make_strand(ex);
    tcp::socket sock = co_await listener->async_accept(asio::any_io_executor(strand),
                                                       asio::redirect_error(kUse, ec));
    if (ec) {
      // Running out of descriptors must not leave the browsers pointing at
      // a proxy that no longer accepts: back off and try again.
      if (!IsTemporaryAcceptError(ec) || closed) break;
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(acceptStrand, backoff);
      co_await t.async_wait(asio::redirect_error(kUse, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    wg.Add();
    auto counted = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(strand, handleConn(std::move(sock), counted),
                   [self, counted](std::exception_ptr) {
                     if (counted->exchange(false)) self->wg.Done();
                   });
  }
}

asio::awaitable<void> LocalProxyServer::Impl::handleConn(
    tcp::socket sock, std::shared_ptr<std::atomic<bool>> counted) {
  auto c = std::make_shared<ClientConn>(std::move(sock));
  // Close leaves running relays alone, so it does not wait for them either.
  c->onRelay = [self = shared_from_this(), counted] {
    if (counted->exchange(false)) self->wg.Done();
  };
  error_code ec;
  c->sock.set_option(tcp::no_delay(true), ec);
  if (!ec) c->sock.non_blocking(true, ec);
  if (ec) co_return;
  c->ArmDeadline(opts.clientDeadline);
  if (!co_await c->ReadMore()) {
    if (IsSOCKS5(static_cast<std::uint8_t>(c->Buffered()[0])))
      co_await handleSOCKS5(c);
    else
      co_await handleHTTP(c);
  }
  c->CancelTimers();
  c->Close();
}

asio::awaitable<void> LocalProxyServer::Impl::handleSOCKS5(std::shared_ptr<ClientConn> c) {
  Socks5Greeting g;
  while ((g = ParseSocks5Greeting(c->Buffered())).status == Socks5Status::kNeedMore)
    if (co_await c->ReadMore()) co_return;
  if (g.status != Socks5Status::kOk) co_return;
  c->Consume(g.consumed);
  if (co_await c->Write(Bytes(kSocks5MethodChoice))) co_return;

  Socks5Request req;
  while ((req = ParseSocks5Request(c->Buffered())).status == Socks5Status::kNeedMore)
    if (co_await c->ReadMore()) co_return;
  switch (req.status) {
    case Socks5Status::kOk:
      break;
    case Socks5Status::kCommandNotSupported:
      co_await c->Write(Bytes(Socks5Reply(kSocks5CommandNotSupported)));
      co_return;
    case Socks5Status::kAddressTypeNotSupported:
      co_await c->Write(Bytes(Socks5Reply(kSocks5AddressTypeNotSupported)));
      co_return;
    default:
      co_return;
  }
  c->Consume(req.consumed);
  std::shared_ptr<Stream> target = co_await dial(*c, req.target);
  if (!target) {
    co_await c->Write(Bytes(Socks5Reply(kSocks5ConnectionRefused)));
    co_return;
  }
  if (co_await c->Write(Bytes(Socks5Reply(kSocks5Succeeded)))) {
    target->Close();
    co_return;
  }
  c->ClearDeadline();
  co_await relayBidirectional(c, target);
  target->Close();
}

asio::awaitable<void> LocalProxyServer::Impl::handleHTTP(std::shared_ptr<ClientConn> c) {
  auto reader = std::make_unique<RequestReader>();
  for (;;) {
    util::Error err;
    c->Consume(reader->FeedHead(c->Buffered(), &err));
    if (err) co_return;
    if (reader->HeadDone()) break;
    if (co_await c->ReadMore()) co_return;
  }
  std::unique_ptr<RequestHead> head;
  {
    auto h = reader->Head();
    if (!h) co_return;
    head = std::make_unique<RequestHead>(std::move(*h));
  }

  if (IsPACRequest(*head)) {
    std::string resp = BuildPACResponse(getPACScript(), addr, head->method == "GET");
    co_await c->Write(Bytes(resp));
    co_return;
  }

  if (head->method == "CONNECT") {
    std::string targetAddr = ConnectTarget(head->host);
    head.reset();
    reader.reset();
    std::shared_ptr<Stream> target = co_await dial(*c, targetAddr);
    if (!target) {
      co_await c->Write(Bytes(kBadGateway));
      co_return;
    }
    if (co_await c->Write(Bytes(kConnectEstablished))) {
      target->Close();
      co_return;
    }
    c->ClearDeadline();
    co_await relayBidirectional(c, target);
    target->Close();
    co_return;
  }

  if (head->host.empty()) co_return;
  std::shared_ptr<Stream> target = co_await dial(*c, ForwardTarget(head->host));
  if (!target) {
    co_await c->Write(Bytes(kBadGateway));
    co_return;
  }
  // The head in origin form, then the body with its own framing.
  std::string out = SerializeOriginForm(*head);
  head.reset();
  for (;;) {
    util::Error err;
    c->Consume(reader->FeedBody(c->Buffered(), &out, &err));
    if (err) break;
    if (!out.empty()) {
      if ((co_await target->Write(Bytes(out))).ec) break;
      out.clear();
    }
    if (reader->Done()) {
      reader.reset();
      std::string().swap(out);
      c->ClearDeadline();
      co_await relayBidirectional(c, target);
      break;
    }
    if (co_await c->ReadMore()) break;
  }
  target->Close();
}

asio::awaitable<void> LocalProxyServer::Impl::relayBidirectional(std::shared_ptr<ClientConn> c,
                                                                 std::shared_ptr<Stream> target) {
  // The target-to-client copy runs as its own task on this strand; the
  // timer only wakes this one when that task has ended.
  struct Join {
    explicit Join(const asio::any_io_executor& e) : wake(e, Clock::time_point::max()) {}
    asio::steady_timer wake;
    bool done = false;
  };
  auto strand = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(strand);
  asio::co_spawn(strand, copyTargetToClient(c, target), [join](std::exception_ptr) {
    join->done = true;
    join->wake.cancel();
  });
  co_await copyClientToTarget(c, target);
  while (!join->done) {
    error_code ec;
    co_await join->wake.async_wait(asio::redirect_error(kUse, ec));
  }
}

// ---- lifecycle ----

util::Result<std::unique_ptr<LocalProxyServer>> StartLocalProxyServer(int port,
                                                                      DialContextFunc dialFn,
                                                                      std::string pacScript,
                                                                      LocalProxyOptions opts) {
  std::string listenAddr = fmt::format("127.0.0.1:{}", port);
  auto fail = [&](const error_code& ec, const char* op) {
    auto cause = util::Error::FromCode(
        ec, fmt::format("listen tcp {}: {}: {}", listenAddr, op, ec.message()));
    return util::Error::WrapText(
        fmt::format("không mở được cổng proxy cục bộ {} (có thể cổng đang bị ứng dụng khác "
                    "chiếm): {}",
                    listenAddr, cause.Message()),
        cause);
  };
  if (port < 0 || port > 65535) return fail(asio::error::invalid_argument, "invalid port");

  asio::any_io_executor ex = opts.executor;
  if (!ex) return util::Error::New("local proxy: no executor to run on");

  std::unique_ptr<LocalProxyServer> srv(new LocalProxyServer());
  auto ln = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  error_code ec;
  ln->open(ep.protocol(), ec);
  if (ec) return fail(ec, "socket");
  // The port is ours alone, and a new server may take it while connections
  // of the previous one linger in TIME_WAIT.
  if (util::Error err =
          platform::PrepareListenerSocket(static_cast<std::uintptr_t>(ln->native_handle())))
    return fail(error_code(err.Code().value(), asio::error::get_system_category()), "setsockopt");
  ln->bind(ep, ec);
  if (ec) return fail(ec, "bind");
  // Browsers speak first, to a proxy as to a PAC server.
  platform::AcceptOnFirstData(static_cast<std::uintptr_t>(ln->native_handle()));
  ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec, "listen");
  auto local = ln->local_endpoint(ec);
  if (ec) return fail(ec, "getsockname");
  srv->addr_ = fmt::format("{}:{}", local.address().to_string(), local.port());

  auto impl = std::make_shared<LocalProxyServer::Impl>(srv->addr_, std::move(dialFn),
                                                       std::move(pacScript), std::move(opts), ex);
  impl->ln = ln;
  srv->impl_ = impl;
  impl->wg.Add();
  asio::co_spawn(impl->acceptStrand, impl->acceptLoop(ln),
                 [impl](std::exception_ptr) { impl->wg.Done(); });
  return srv;
}

void LocalProxyServer::SetPACScript(std::string text) {
  std::lock_guard lk(impl_->mu);
  impl_->pacScript = std::move(text);
}

util::Error LocalProxyServer::Close() {
  if (impl_->closed.exchange(true)) return {};
  auto deadline = Clock::now() + impl_->opts.closeWait;
  std::shared_ptr<tcp::acceptor> ln;
  std::set<std::shared_ptr<asio::steady_timer>> dials;
  {
    std::lock_guard lk(impl_->mu);
    ln.swap(impl_->ln);
    dials.swap(impl_->dialTimers);
  }
  // A timer belongs to its connection's strand; cancelling it there ends
  // its dial.
  for (const auto& t : dials) asio::post(t->get_executor(), [t] { t->cancel(); });
  util::Error err;
  if (ln) {
    // The acceptor belongs to its strand; close it there.
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::dispatch(impl_->acceptStrand, [ln, done] {
      error_code ec;
      ln->close(ec);
      done->set_value(ec);
    });
    if (fut.wait_until(deadline) == std::future_status::ready) {
      if (auto ec = fut.get())
        err = util::Error::FromCode(ec, fmt::format("close tcp {}: {}", addr_, ec.message()));
    }
  }
  impl_->wg.WaitUntil(deadline);
  return err;
}

LocalProxyServer::~LocalProxyServer() {
  if (impl_) (void)Close();
}

}  // namespace dovrelinth::proxy
