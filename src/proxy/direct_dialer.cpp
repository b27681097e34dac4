#include "proxy/direct_dialer.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "proxy/protocol.h"
#include "util/hostport.h"

namespace dovrelinth::proxy {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using net::IoResult;
using net::Stream;

class SocketStream final : public Stream {
 public:
  explicit SocketStream(tcp::socket sock) : sock_(std::move(sock)) {}
  ~SocketStream() override { Close(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    IoResult r;
    r.n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override {
    IoResult r;
    r.n = co_await asio::async_write(sock_, buf, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }
  void ShutdownWrite() override {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
};

// Splits a dial address into host and port text (a service name such as
// "http" is left to the resolver); the reason it cannot be split otherwise.
std::string splitAddress(const std::string& address, std::string& host, std::string& port) {
  auto hp = util::SplitHostPort(address);
  if (!hp) return hp.error().Message();
  host = std::string(hp->host);
  port = std::string(hp->port);
  return {};
}

util::Error DialError(const std::string& address, const std::string& why) {
  return util::Error::New(fmt::format("dial tcp {}: {}", address, why));
}

bool Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// A cancellation of the awaiting coroutine ends the resolution or the
// connect in progress; its state is checked before each wait, as one that
// came earlier reaches no slot.
asio::awaitable<util::Result<std::unique_ptr<Stream>>> Dial(std::string network,
                                                            std::string address) {
  if (network != "tcp") co_return util::Error::New("dial " + network + ": unknown network");
  std::string host, port;
  if (const std::string why = splitAddress(address, host, port); !why.empty())
    co_return DialError(address, why);
  const auto cs = co_await asio::this_coro::cancellation_state;
  auto canceled = [&] { return util::Error::Wrap("dial tcp " + address, util::CanceledError()); };
  if (Cancelled(cs)) co_return canceled();

  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::resolver resolver(ex);
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const std::optional<std::uint16_t> portNum = util::ParsePort(port);
  auto literal = asio::ip::make_address(host, ec);
  if (!ec && portNum) {
    endpoints.emplace_back(literal, *portNum);
  } else {
    ec = {};
    // The resolver takes no cancellation of its own: the slot cancels it
    // (until the resolution completes, when the slot is cleared).
    if (auto slot = cs.slot(); slot.is_connected())
      slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    auto results =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (Cancelled(cs)) co_return canceled();
  if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
  if (!ec)
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (Cancelled(cs)) {
    sock.close(ec);
    co_return canceled();
  }
  if (ec)
    co_return util::Error::FromCode(ec, fmt::format("dial tcp {}: {}", address, ec.message()));
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(sock)));
}

}  // namespace

std::unique_ptr<Stream> MakeSocketStream(tcp::socket sock) {
  return std::make_unique<SocketStream>(std::move(sock));
}

net::DialContextFunc MakeDirectDialer() { return &Dial; }

}  // namespace dovrelinth::proxy
