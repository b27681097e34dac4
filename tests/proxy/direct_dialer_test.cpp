/*
 * Tests the direct dialer by running its dial as a coroutine. Each test spawns DialWithin on an
 * io_context, drives that context from the test thread with RunUntilReady until the future is
 * ready, then inspects the returned Result. One test makes a connect hang by filling a loopback
 * listener's queue and checks that a 300 ms limit ends it with a deadline error. The other checks
 * one successful connect and one refused connect.
 */
#include "proxy/direct_dialer.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "net/timeout.h"
#include "util/asio.h"

namespace dovrelinth::proxy {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using DialResult = util::Result<std::unique_ptr<net::Stream>>;

asio::awaitable<std::optional<DialResult>> DialWithin(std::string address,
                                                      std::chrono::milliseconds limit) {
  auto dial = MakeDirectDialer();
  std::string network = "tcp";
  auto op = dial(network, address);
  // If the limit passes first, WithTimeout cancels the dial, and the result carries the
  // kDeadlineExceeded error checked below.
  auto r = co_await net::WithTimeout(std::move(op), limit);
  co_return std::optional<DialResult>(std::move(r));
}

// Runs ioc until fut is ready (or 10 s have passed).
template <typename T>
bool RunUntilReady(asio::io_context& ioc, std::future<T>& fut) {
  // run_one_for returns after at most 50 ms even when nothing is ready, so the deadline is checked
  // at least that often. The final wait_for tells a ready future apart from time running out.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fut.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(50ms);
  return fut.wait_for(0s) == std::future_status::ready;
}

// A listener whose queue is full drops further SYNs, so a connect to it
// hangs as one to a host that never answers: only the time limit (a
// cancellation of the dial) ends it, and at once.
TEST(DirectDialer, ConnectThatIsNeverAnsweredEndsAtTheTimeLimit) {
  asio::io_context ioc;
  tcp::acceptor full(ioc);
  full.open(tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  // A backlog of 0 plus four filler connects that are never accepted leave the queue full. The
  // fillers' handlers ignore how their connects end.
  full.listen(0);
  const auto ep = full.local_endpoint();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(ioc));
    fillers.back()->async_connect(ep, [](boost::system::error_code) {});
  }
  const std::string address = "127.0.0.1:" + std::to_string(ep.port());
  auto fut = asio::co_spawn(ioc, DialWithin(address, 300ms), asio::use_future);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntilReady(ioc, fut));
  auto r = std::move(*fut.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::kDeadlineExceeded)) << r.error();
  EXPECT_EQ(r.error().Message(), "dial tcp " + address + ": context deadline exceeded");
  // Ending in under 5 s shows that the 300 ms limit ended the dial, not the system's own connect
  // retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DirectDialer, ConnectsAndRefusesAsTheSystemDoes) {
  asio::io_context ioc;
  tcp::acceptor open(ioc, {asio::ip::address_v4::loopback(), 0});
  const std::string good = "127.0.0.1:" + std::to_string(open.local_endpoint().port());
  tcp::acceptor closed(ioc, {asio::ip::address_v4::loopback(), 0});
  const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  // Closing the second acceptor leaves a port with no listener, so the system refuses a connect to
  // it.
  closed.close();
  auto ok = asio::co_spawn(ioc, DialWithin(good, 10s), asio::use_future);
  auto no = asio::co_spawn(ioc, DialWithin(refused, 10s), asio::use_future);
  ASSERT_TRUE(RunUntilReady(ioc, ok));
  // Both dials run on the same ioc, so running it for ok has already advanced no as well.
  ASSERT_TRUE(RunUntilReady(ioc, no));
  auto r = std::move(*ok.get());
  EXPECT_TRUE(r) << r.error();
  auto bad = std::move(*no.get());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().HasCode(make_error_code(asio::error::connection_refused))) << bad.error();
}

}  // namespace
}  // namespace dovrelinth::proxy
