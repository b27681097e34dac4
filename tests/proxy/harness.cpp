/*
 * Implements the loopback target servers, the I/O thread pool and the recording dialer declared in
 * harness.h. A TargetServer binds a system-chosen loopback port, spawns an accept coroutine and
 * runs its io_context on one thread of its own; each accepted socket gets a Serve coroutine whose
 * behaviour follows the mode. In capture mode, finished inputs pass to NextCaptured through a
 * mutex and condition variable. RecordingDialer's Func captures a shared pointer to the dialer, so
 * the returned function keeps it alive. Each Dial records the address under the lock, then either
 * waits until cancelled, fails for lack of a route, or dials the routed address with the direct
 * dialer.
 */
#include "harness.h"

#include "proxy/direct_dialer.h"

namespace dovrelinth::proxy::testing {

using asio::ip::tcp;
using boost::system::error_code;
using net::DialContextFunc;
using net::Stream;

// Each int is cut to a char, so values 0 to 255 give the matching byte; {5, 0} gives a two-byte
// string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TargetServer::TargetServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  // Port 0 lets the system pick a free port; the line after listen reads it back into Addr.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  addr_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  // The pending accept is what keeps run from returning, since this context has no work guard.
  asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

// The work guard keeps run from returning while no handler is queued, so the n threads stay until
// destruction.
IoThreads::IoThreads(int n) : ioc_(n), work_(asio::make_work_guard(ioc_)) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoThreads::~IoThreads() {
  // Dropping the guard and then stopping makes every run call return even with handlers still
  // queued, so the joins cannot hang.
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

TargetServer::~TargetServer() {
  // Stopping returns the server thread from run; suspended Serve coroutines are not resumed. The
  // thread is joined before the members it uses are destroyed.
  ioc_.stop();
  thread_.join();
}

asio::awaitable<void> TargetServer::AcceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept error, such as the acceptor closing, ends the loop and no later connection is
    // served.
    if (ec) co_return;
    ++accepted_;
    // Each connection runs in its own detached coroutine, so connections interleave on the single
    // server thread.
    asio::co_spawn(ioc_, Serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> TargetServer::Serve(tcp::socket s) {
  std::vector<char> buf(65536);
  std::string got;
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  for (;;) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
    // A read error or the client's end of stream ends the loop in every mode; the capture, the
    // reply and the half-close all come after it.
    if (ec) break;
    if (mode_ == Mode::kHttp) {
      got.append(buf.data(), n);
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The version is read from the end of the request line: "GET / HTTP/1.0\r\n..." gives http10
      // true.
      const bool http10 = got.substr(0, got.find("\r\n")).ends_with(" HTTP/1.0");
      // Only the finished head is dropped; bytes already read past it stay for the next head.
      got.erase(0, end + 4);
      const std::string_view answer =
          http10 ? "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"
                 : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(answer.data(), answer.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // A 1.0 answer ends by closing, so the loop stops after one; a 1.1 connection waits for the
      // next head.
      if (ec || http10) break;
      continue;
    }
    if (mode_ == Mode::kEcho) {
      co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else if (mode_ == Mode::kCapture) {
      got.append(buf.data(), n);
    }
  }
  // A capture is published only after the input ended, so NextCaptured sees the whole of it.
  if (mode_ == Mode::kCapture) {
    std::lock_guard lk(mu_);
    captured_.push_back(got);
    cv_.notify_all();
  }
  // The reply goes out in any mode once the input ended, after the captured bytes were stored.
  if (!reply_.empty())
    co_await asio::async_write(s, asio::buffer(reply_),
                               asio::redirect_error(asio::use_awaitable, ec));
  // Half-closing after the reply lets the client's ReadToEnd see the end; errors are ignored.
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

std::string TargetServer::NextCaptured(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return !captured_.empty(); })) return "<none>";
  std::string s = std::move(captured_.front());
  captured_.erase(captured_.begin());
  return s;
}

void RecordingDialer::Route(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  // A later Route for the same address replaces the earlier target.
  routes_[from] = to;
}

void RecordingDialer::Hang(const std::string& addr) {
  std::lock_guard lk(mu_);
  hang_.insert(addr);
}

std::vector<std::string> RecordingDialer::Calls() {
  std::lock_guard lk(mu_);
  // A copy is returned under the lock, so the caller can inspect it while dials go on.
  return calls_;
}

DialContextFunc RecordingDialer::Func() {
  // shared_from_this needs the dialer to be owned by a shared_ptr, as the tests do with
  // make_shared; the network argument is ignored and every dial goes over tcp.
  return [self = shared_from_this()](std::string network, std::string address) {
    (void)network;
    return self->Dial(std::move(address));
  };
}

asio::awaitable<util::Result<std::unique_ptr<Stream>>> RecordingDialer::Dial(std::string address) {
  std::string to;
  bool hang = false;
  {
    std::lock_guard lk(mu_);
    // Every request is recorded, including those that hang or fail.
    calls_.push_back(address);
    if (auto it = routes_.find(address); it != routes_.end()) to = it->second;
    hang = hang_.count(address) > 0;
  }
  if (hang) {
    // Like a connect that never hears back: only the cancellation of the
    // awaiting coroutine ends it.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    // Tests poll Hanging to learn that such a dial started and, later, that cancellation ended it.
    ++hanging_;
    error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --hanging_;
    co_return util::Error::Wrap("dial tcp " + address, util::CanceledError());
  }
  // An address that is neither hanging nor routed fails at once.
  if (to.empty()) co_return util::Error::New("dial tcp " + address + ": no route in test");
  auto dial = MakeDirectDialer();
  std::string network = "tcp";
  // The routed address is dialed, not the one asked for, so the proxy reaches the local server
  // while the record keeps the requested name.
  auto op = dial(network, to);
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace dovrelinth::proxy::testing
