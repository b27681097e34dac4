// The stack against the Linux kernel's TCP/IP through a TUN interface, in a
// network namespace of this test process's own.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kernel_peer.h"
#include "net/timeout.h"
#include "netstack/netstack.h"
#include "util/asio.h"

namespace dovrelinth::netstack {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::KernelServer;
using testing::PatternByte;

// Before gtest starts any thread: the whole process moves into a namespace
// of its own, so nothing here can reach beyond it.
const std::string kNetnsWhy = e2e::EnterPrivateNetns();

// use_future needs a default-constructible result; Result<T> is not one.
template <typename T>
std::future<std::optional<T>> Spawn(asio::io_context& io, asio::awaitable<T> aw) {
  return asio::co_spawn(
      io,
      [aw = std::move(aw)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(aw);
      },
      asio::use_future);
}

template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> aw) {
  return std::move(*Spawn(io, std::move(aw)).get());
}

// Runs aw on io with a cancellation slot; emits a terminal cancellation
// into it (on io, as the signal wants) after `after`. The result, or nullopt
// when the wait did not end within `limit` of the emit.
template <typename T>
std::optional<T> RunCancelledAfter(asio::io_context& io, asio::awaitable<T> aw,
                                   std::chrono::milliseconds after,
                                   std::chrono::milliseconds limit = 5s) {
  // The coroutine keeps the signal alive for as long as its slot is in use.
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto slot = sig->slot();
  auto fut = asio::co_spawn(
      io,
      [aw = std::move(aw), sig]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(aw);
      },
      asio::bind_cancellation_slot(slot, asio::use_future));
  std::this_thread::sleep_for(after);
  asio::post(io, [sig] { sig->emit(asio::cancellation_type::terminal); });
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled wait did not end";
    return std::nullopt;
  }
  return std::move(*fut.get());
}

// Reads until EOF or error; returns the bytes and the final error.
asio::awaitable<std::pair<std::string, boost::system::error_code>> ReadAll(net::Stream& s,
                                                                           std::size_t limit) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await s.ReadSome(asio::buffer(buf));
    if (r.ec) co_return std::make_pair(out, r.ec);
    out.append(buf.data(), r.n);
    if (out.size() >= limit) co_return std::make_pair(out, r.ec);
  }
}

std::string CountHeader(std::uint64_t n) {
  std::string h(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) h[i] = static_cast<char>(n & 0xff);
  return h;
}

// Downloads n pattern bytes from the source server; returns the number of
// bytes that matched the pattern before the first mismatch or the end.
asio::awaitable<std::uint64_t> Download(Net& net, std::string addr, std::uint64_t n) {
  auto dial = net.DialContext("tcp", addr);
  auto s = co_await dovrelinth::net::WithTimeout(std::move(dial), 60s);
  if (!s) co_return 0;
  auto hdr = CountHeader(n);
  auto w = co_await (*s)->Write(asio::buffer(hdr));
  if (w.ec) co_return 0;
  std::vector<std::uint8_t> buf(32768);
  std::uint64_t good = 0;
  for (;;) {
    auto r = co_await (*s)->ReadSome(asio::buffer(buf));
    if (r.ec) break;
    for (std::size_t i = 0; i < r.n; ++i) {
      if (buf[i] != PatternByte(good)) co_return good;
      ++good;
    }
  }
  co_return good;
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNetnsWhy.empty()) GTEST_SKIP() << kNetnsWhy;
    std::string why;
    tun_ = testing::TunLink::Create(&why);
    if (!tun_) GTEST_SKIP() << "no TUN interface: " << why;
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    StopStack();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    tun_.reset();
  }

  void StartStack(std::vector<std::string> dns = {"10.77.0.1"},
                  testing::TunLink::DropFn drop = {}) {
    auto ns = CreateNetstack({"10.77.0.2", "fd77::2"}, dns, 1280, io_.get_executor());
    ASSERT_TRUE(ns) << ns.error();
    ns_ = *ns;
    tun_->Attach(ns_.device, 0ms, std::move(drop));
  }
  void StopStack() {
    if (ns_.net) ns_.net->Close();
    if (tun_) tun_->Detach();
    ns_ = {};
  }
  util::Result<std::unique_ptr<net::Stream>> Dial(const std::string& addr,
                                                  std::chrono::milliseconds limit = 30s) {
    return RunOn(io_, net::WithTimeout(ns_.net->DialContext("tcp", addr), limit));
  }
  void StartDns() {
    ready_ = dir_.Path() + "/dns.ready";
    dns_ = e2e::Process({"python3", e2e::ScriptDir() + "/dnsd.py", "--listen", "10.77.0.1",
                         "--record", "web.test=10.77.0.1", "--record", "v6only.test=fd77::1",
                         "--ready-file", ready_});
    ASSERT_TRUE(e2e::WaitForFile(ready_, 20s)) << "DNS server did not start";
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::unique_ptr<testing::TunLink> tun_;
  Netstack ns_;
  e2e::TempDir dir_;
  e2e::Process dns_;
  std::string ready_;
};

TEST_F(TunTest, EchoWithHalfCloseOverIPv4AndIPv6) {
  KernelServer echo4("10.77.0.1", 7000, testing::EchoHandler);
  KernelServer echo6("fd77::1", 7000, testing::EchoHandler);
  ASSERT_TRUE(echo4.ok() && echo6.ok());
  StartStack();
  for (std::string addr : {"10.77.0.1:7000", "[fd77::1]:7000"}) {
    auto s = Dial(addr);
    ASSERT_TRUE(s) << addr << ": " << s.error();
    std::string msg = "hello through " + addr;
    auto w = RunOn(io_, (*s)->Write(asio::buffer(msg)));
    ASSERT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.n, msg.size());
    // After our FIN the echo server sends what it has and closes its side.
    (*s)->ShutdownWrite();
    auto [got, ec] = RunOn(io_, ReadAll(**s, 1 << 20));
    EXPECT_EQ(got, msg);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    (*s)->Close();
    (*s)->Close();
  }
}

TEST_F(TunTest, RefusedAndUnansweredDialsFail) {
  StartStack();
  auto refused = Dial("10.77.0.1:7999");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 10.77.0.1:7999: connection refused");

  // Nobody answers at 10.77.0.200: the deadline ends the dial.
  auto start = std::chrono::steady_clock::now();
  auto silent = Dial("10.77.0.200:80", 300ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(util::kDeadlineExceeded)) << silent.error();
  EXPECT_EQ(silent.error().Message(), "dial tcp 10.77.0.200:80: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // So does a cancellation that comes at once.
  auto cancelled = RunCancelledAfter(io_, ns_.net->DialContext("tcp", "10.77.0.200:80"), 0ms);
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(util::kCanceled)) << cancelled->error();

  EXPECT_FALSE(Dial("10.77.0.1:80", 1s).ok());
  auto bad = Dial("10.77.0.1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("missing port"));
}

TEST_F(TunTest, NamesResolveThroughTheTunnel) {
  KernelServer echo("10.77.0.1", 7000, testing::EchoHandler);
  StartDns();
  StartStack();
  auto a = RunOn(io_, ns_.net->LookupHost("web.test"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_THAT(*a, ::testing::ElementsAre("10.77.0.1"));
  // No A record: the AAAA answer is used.
  auto aaaa = RunOn(io_, ns_.net->LookupHost("v6only.test"));
  ASSERT_TRUE(aaaa) << aaaa.error();
  EXPECT_THAT(*aaaa, ::testing::ElementsAre("fd77::1"));
  auto missing = RunOn(io_, ns_.net->LookupHost("missing.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lookup missing.test: no such host");

  auto s = Dial("web.test:7000");
  ASSERT_TRUE(s) << s.error();
  std::string msg = "by name";
  ASSERT_FALSE(RunOn(io_, (*s)->Write(asio::buffer(msg))).ec);
  (*s)->ShutdownWrite();
  EXPECT_EQ(RunOn(io_, ReadAll(**s, 100)).first, msg);
}

TEST_F(TunTest, LookupHonoursTheDeadlineWhenNoServerAnswers) {
  StartStack({"10.77.0.9"});
  auto start = std::chrono::steady_clock::now();
  auto r = Dial("web.test:80", 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::kDeadlineExceeded)) << r.error();
  EXPECT_THAT(r.error().Message(), HasSubstr("lookup web.test"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The SYN goes into the tunnel and nobody answers: only the cancellation of
// the awaiting coroutine can end the dial, and it does so at once.
TEST_F(TunTest, CancelledDialEndsPromptly) {
  StartStack();
  auto start = std::chrono::steady_clock::now();
  auto r = RunCancelledAfter(io_, ns_.net->DialContext("tcp", "10.77.0.200:80"), 300ms);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(util::kCanceled)) << r->error();
  EXPECT_EQ(r->error().Message(), "dial tcp 10.77.0.200:80: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// No DNS server answers: the cancellation ends the lookup, through a dial
// by name and through LookupHost.
TEST_F(TunTest, CancelledLookupEndsPromptly) {
  StartStack({"10.77.0.9"});
  auto dial = RunCancelledAfter(io_, ns_.net->DialContext("tcp", "web.test:80"), 300ms);
  ASSERT_TRUE(dial);
  ASSERT_FALSE(*dial);
  EXPECT_TRUE(dial->error().Is(util::kCanceled)) << dial->error();
  EXPECT_EQ(dial->error().Message(), "dial tcp web.test:80: lookup web.test: context canceled");
  auto lookup = RunCancelledAfter(io_, ns_.net->LookupHost("web.test"), 300ms);
  ASSERT_TRUE(lookup);
  ASSERT_FALSE(*lookup);
  EXPECT_TRUE(lookup->error().Is(util::kCanceled)) << lookup->error();
}

// A source that pushes the pattern as fast as the stack takes it and, once
// it has had no room for a whole second, reports how many bytes the stack
// had acknowledged by then: what the reader took plus what the stack holds.
struct PushingSource {
  explicit PushingSource(std::uint64_t total) : total(total) {}
  const std::uint64_t total;
  std::promise<std::uint64_t> stalled;
  std::function<void()> onStall;

  void operator()(int fd) {
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    struct timeval tv {
      1, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(16384);
    bool reported = false;
    std::uint64_t off = 0;
    while (off < total) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
      for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i);
      std::size_t done = 0;
      while (done < n) {
        ssize_t k = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
        if (k > 0) {
          done += static_cast<std::size_t>(k);
          off += static_cast<std::uint64_t>(k);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!reported) {  // a whole second without room: the window is shut
            reported = true;
            int unacked = 0;  // sent but not yet acknowledged
            ::ioctl(fd, SIOCOUTQ, &unacked);
            stalled.set_value(off - static_cast<std::uint64_t>(unacked));
            if (onStall) onStall();
          }
        } else {
          return;
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
};

// Reads up to n bytes (or to the end) checking the pattern from offset
// from; the count of good bytes.
asio::awaitable<std::uint64_t> ReadPattern(net::Stream& s, std::uint64_t from, std::uint64_t n) {
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t good = 0;
  while (good < n) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - good));
    auto r = co_await s.ReadSome(asio::buffer(buf.data(), want));
    if (r.ec) break;
    for (std::size_t i = 0; i < r.n; ++i, ++good)
      if (buf[i] != PatternByte(from + good)) co_return good;
  }
  co_return good;
}

// A new connection starts with this window, and grows it to this maximum.
constexpr std::uint64_t kInitialWindow = 64 * 1024;
constexpr std::uint64_t kMaxWindow = 2 << 20;

TEST_F(TunTest, AReaderThatNeverReadsHoldsOnlyTheInitialWindow) {
  PushingSource source(64ull << 20);
  auto stalled = source.stalled.get_future();
  KernelServer src("10.77.0.1", 7001, std::ref(source));
  StartStack();
  auto s = Dial("10.77.0.1:7001");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(stalled.wait_for(120s), std::future_status::ready);
  std::uint64_t held = stalled.get();
  EXPECT_LE(held, kInitialWindow);
  EXPECT_GE(held, kInitialWindow / 2);

  // Reading drains it all, in order.
  EXPECT_EQ(RunOn(io_, ReadPattern(**s, 0, source.total)), source.total);
  (*s)->Close();
}

TEST_F(TunTest, TheWindowGrowsWhileTheReaderKeepsUpOnALongRoundTrip) {
  PushingSource source(24ull << 20);
  auto stalled = source.stalled.get_future();
  KernelServer src("10.77.0.1", 7001, std::ref(source));
  auto ns = CreateNetstack({"10.77.0.2", "fd77::2"}, {}, 1280, io_.get_executor());
  ASSERT_TRUE(ns) << ns.error();
  ns_ = *ns;
  tun_->Attach(ns_.device, 20ms);
  auto s = Dial("10.77.0.1:7001");
  ASSERT_TRUE(s) << s.error();
  // The reader keeps up for a while, then stops: the stack then holds the
  // window the connection has grown to.
  constexpr std::uint64_t kRead = 12ull << 20;
  ASSERT_EQ(RunOn(io_, ReadPattern(**s, 0, kRead)), kRead);
  ASSERT_EQ(stalled.wait_for(120s), std::future_status::ready);
  std::uint64_t held = stalled.get() - kRead;
  EXPECT_GT(held, 2 * kInitialWindow);
  EXPECT_LE(held, kMaxWindow);

  EXPECT_EQ(RunOn(io_, ReadPattern(**s, kRead, source.total - kRead)), source.total - kRead);
  (*s)->Close();
}

TEST_F(TunTest, WindowsStopGrowingWhileStalledReadersHoldMuch) {
  // Connections nobody reads, each holding its initial window: together
  // more than the stack lets stalled readers hold before it stops growing
  // windows (16 MiB).
  constexpr int kStalled = 300;
  std::atomic<int> full{0};
  KernelServer flood("10.77.0.1", 7003, [&](int fd) {
    PushingSource one(1 << 20);
    one.onStall = [&] { ++full; };
    one(fd);
  });
  PushingSource source(24ull << 20);
  auto stalled = source.stalled.get_future();
  KernelServer src("10.77.0.1", 7001, std::ref(source));
  auto ns = CreateNetstack({"10.77.0.2", "fd77::2"}, {}, 1280, io_.get_executor());
  ASSERT_TRUE(ns) << ns.error();
  ns_ = *ns;
  tun_->Attach(ns_.device, 20ms);
  std::vector<std::unique_ptr<net::Stream>> idle;
  for (int i = 0; i < kStalled; ++i) {
    auto s = Dial("10.77.0.1:7003");
    ASSERT_TRUE(s) << s.error();
    idle.push_back(std::move(*s));
  }
  for (int i = 0; i < 1200 && full < kStalled; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(full.load(), kStalled);

  // The same reader that grows its window on its own stays at the initial one.
  auto s = Dial("10.77.0.1:7001");
  ASSERT_TRUE(s) << s.error();
  constexpr std::uint64_t kRead = 12ull << 20;
  ASSERT_EQ(RunOn(io_, ReadPattern(**s, 0, kRead)), kRead);
  ASSERT_EQ(stalled.wait_for(120s), std::future_status::ready);
  EXPECT_LE(stalled.get() - kRead, kInitialWindow);
  (*s)->Close();
  for (auto& i : idle) i->Close();
}

TEST_F(TunTest, WriteCompletesOnlyAsThePeerReads) {
  constexpr std::size_t kTotal = 16 << 20;
  std::promise<int> accepted;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::promise<std::string> received;
  KernelServer sink("10.77.0.1", 7002, [&](int fd) {
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    accepted.set_value(fd);
    release_f.wait();
    std::string got(kTotal + 1, '\0');
    got.resize(testing::ReadFull(fd, got.data(), got.size()));  // to EOF
    received.set_value(std::move(got));
  });
  StartStack();
  auto s = Dial("10.77.0.1:7002");
  ASSERT_TRUE(s) << s.error();
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>(PatternByte(i));
  auto write = asio::co_spawn(io_, (*s)->Write(asio::buffer(data)), asio::use_future);
  accepted.get_future().wait();
  // The peer does not read: 16 MiB cannot be accepted by a 2 MiB send buffer.
  EXPECT_EQ(write.wait_for(1500ms), std::future_status::timeout);
  release.set_value();
  auto w = write.get();
  EXPECT_FALSE(w.ec) << w.ec.message();
  EXPECT_EQ(w.n, kTotal);
  (*s)->ShutdownWrite();
  auto got = received.get_future().get();
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data);
}

// A SYN lost on the way goes again after a second, TCP's initial
// retransmission time-out, rather than after the three seconds lwIP starts
// every connection with: a page's connection would wait that long.
TEST_F(TunTest, ALostSynGoesAgainAfterASecond) {
  KernelServer server("10.77.0.1", 7004, [](int) {});
  struct Syns {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto syns = std::make_shared<Syns>();
  StartStack({"10.77.0.1"}, [syns](std::span<const std::uint8_t> p) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
    const std::size_t ip = (p[0] & 0x0f) * 4u;
    if (p.size() < ip + 20 || !(p[ip + 13] & 0x02)) return false;  // not a SYN
    std::lock_guard lk(syns->mu);
    syns->at.push_back(std::chrono::steady_clock::now());
    return syns->at.size() == 1;  // the first is lost
  });
  auto s = Dial("10.77.0.1:7004");
  ASSERT_TRUE(s) << s.error();
  std::lock_guard lk(syns->mu);
  ASSERT_EQ(syns->at.size(), 2u);
  // lwIP's timer ticks every half second: one second, give or take a tick.
  EXPECT_LT(syns->at[1] - syns->at[0], 2s);
}

// A full queue on the path loses runs of consecutive segments, several in
// one window, some at its very end (no later segment makes duplicate ACKs
// there). Every hole is resent and the peer gets the data whole.
TEST_F(TunTest, AnUploadThatLosesRunsOfSegmentsArrivesWhole) {
  constexpr std::size_t kTotal = 4 << 20;
  std::promise<std::string> received;
  KernelServer sink("10.77.0.1", 7003, [&](int fd) {
    std::string got(kTotal + 1, '\0');
    got.resize(testing::ReadFull(fd, got.data(), got.size()));  // to EOF
    received.set_value(std::move(got));
  });
  // Numbers the stack's IPv4 TCP segments that carry new data (sent for the
  // first time) and loses these runs of them; resent ones always arrive.
  struct Losses {
    std::mutex mu;
    bool started = false;
    std::uint32_t next = 0;  // end of the highest data sent so far
    int seen = 0, lost = 0;
  };
  auto losses = std::make_shared<Losses>();
  auto drop = [losses](std::span<const std::uint8_t> p) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
    const std::size_t ip = (p[0] & 0x0f) * 4u;
    if (p.size() < ip + 20) return false;
    const std::size_t payload = p.size() - ip - (p[ip + 12] >> 4) * 4u;
    if (payload == 0 || payload > p.size()) return false;
    const std::uint32_t seq = std::uint32_t{p[ip + 4]} << 24 | std::uint32_t{p[ip + 5]} << 16 |
                              std::uint32_t{p[ip + 6]} << 8 | p[ip + 7];
    std::lock_guard lk(losses->mu);
    if (losses->started && static_cast<std::int32_t>(seq - losses->next) < 0) return false;
    losses->started = true;
    losses->next = seq + static_cast<std::uint32_t>(payload);
    const int k = losses->seen++;
    const bool lose = (k >= 200 && k < 206) || (k >= 210 && k < 214) || (k >= 600 && k < 640) ||
                      (k >= 700 && k < 703);
    if (lose) ++losses->lost;
    return lose;
  };
  StartStack({"10.77.0.1"}, drop);
  auto s = Dial("10.77.0.1:7003");
  ASSERT_TRUE(s) << s.error();
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>(PatternByte(i));
  // In pieces, as the relay writes, so that some losses come at the end of
  // what is in flight.
  auto upload = [&]() -> asio::awaitable<boost::system::error_code> {
    for (std::size_t off = 0; off < kTotal; off += 64 * 1024) {
      auto w = co_await (*s)->Write(asio::buffer(data.data() + off, 64 * 1024));
      if (w.ec) co_return w.ec;
    }
    co_return boost::system::error_code{};
  };
  auto ec = asio::co_spawn(io_, upload(), asio::use_future).get();
  EXPECT_FALSE(ec) << ec.message();
  (*s)->ShutdownWrite();
  auto got = received.get_future().get();
  {
    std::lock_guard lk(losses->mu);
    EXPECT_EQ(losses->lost, 53);
  }
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data);
}

TEST_F(TunTest, FiftyParallelDownloads) {
  KernelServer src("10.77.0.1", 7001, testing::SourceHandler);
  StartStack();
  constexpr int kConns = 50;
  constexpr std::uint64_t kEach = 1 << 20;
  std::vector<std::future<std::uint64_t>> futs;
  for (int i = 0; i < kConns; ++i)
    futs.push_back(
        asio::co_spawn(io_, Download(*ns_.net, "10.77.0.1:7001", kEach), asio::use_future));
  for (auto& f : futs) EXPECT_EQ(f.get(), kEach);
}

TEST_F(TunTest, ClosingTheNetworkAbortsAndANewStackWorks) {
  KernelServer echo("10.77.0.1", 7000, testing::EchoHandler);
  StartStack();
  auto s = Dial("10.77.0.1:7000");
  ASSERT_TRUE(s) << s.error();
  std::vector<char> buf(100);
  auto pending = asio::co_spawn(io_, (*s)->ReadSome(asio::buffer(buf)), asio::use_future);
  ns_.net->Close();
  EXPECT_EQ(pending.get().ec, asio::error::operation_aborted);
  EXPECT_EQ(RunOn(io_, (*s)->Write(asio::buffer(buf))).ec, asio::error::operation_aborted);
  EXPECT_FALSE(Dial("10.77.0.1:7000"));
  // What the stack queued before it closed (the connection's reset) still
  // comes out; after that the device reports itself closed.
  std::array<std::uint8_t, 2000> pkt{};
  auto r = ns_.device->Read(pkt);
  for (int queued = 0; r && queued < 64; ++queued) r = ns_.device->Read(pkt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(wireguard::kPacketDeviceClosed));
  s->reset();
  StopStack();

  StartStack();
  auto again = Dial("10.77.0.1:7000");
  ASSERT_TRUE(again) << again.error();
  std::string msg = "second life";
  ASSERT_FALSE(RunOn(io_, (*again)->Write(asio::buffer(msg))).ec);
  (*again)->ShutdownWrite();
  EXPECT_EQ(RunOn(io_, ReadAll(**again, 100)).first, msg);
}

TEST_F(TunTest, DialSocketRelaysALoopbackSocket) {
  KernelServer echo("10.77.0.1", 7000, testing::EchoHandler);
  StartStack();
  auto fd = ns_.net->DialSocket({}, "10.77.0.1:7000");
  ASSERT_TRUE(fd) << fd.error();
  std::string msg(200000, 'x');
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(PatternByte(i));
  std::thread writer([&] {
    testing::WriteAll(*fd, msg.data(), msg.size());
    ::shutdown(*fd, SHUT_WR);
  });
  std::string got(msg.size(), '\0');
  got.resize(testing::ReadFull(*fd, got.data(), got.size()));
  writer.join();
  EXPECT_TRUE(got == msg) << got.size();
  char extra;
  EXPECT_EQ(::recv(*fd, &extra, 1, 0), 0);  // the tunnel end closed too
  ::close(*fd);

  auto refused = ns_.net->DialSocket({}, "10.77.0.1:7999");
  EXPECT_FALSE(refused);
}

// A read that nothing answers (the echo server waits for our bytes) ends
// when the awaiting coroutine is cancelled: the stream is closed, and its
// other waits fail from then on.
TEST_F(TunTest, CancelledReadEndsPromptlyAndClosesTheStream) {
  KernelServer echo("10.77.0.1", 7000, testing::EchoHandler);
  StartStack();
  auto s = Dial("10.77.0.1:7000");
  ASSERT_TRUE(s) << s.error();
  std::vector<char> buf(1024);
  auto r = RunCancelledAfter(io_, (*s)->ReadSome(asio::buffer(buf)), 300ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ec, asio::error::operation_aborted) << r->ec.message();
  std::string msg = "too late";
  EXPECT_TRUE(RunOn(io_, (*s)->Write(asio::buffer(msg))).ec);
}

// A blocking dial in flight when the stack closes returns, with an error.
TEST_F(TunTest, DialSocketEndsWhenTheStackCloses) {
  StartStack();
  auto net = ns_.net;
  auto done = std::make_shared<std::promise<util::Result<NativeSocket>>>();
  auto fut = done->get_future();
  // Detached: on failure the call never returns, and the test must end.
  std::thread([net, done] { done->set_value(net->DialSocket({}, "10.77.0.200:80")); }).detach();
  std::this_thread::sleep_for(300ms);
  StopStack();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "DialSocket still waits";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("network closed")) << r.error();
}

// A stop ends a blocking dial whose SYN nobody answers, at once; a token
// stopped before the call fails it without dialing.
TEST_F(TunTest, StoppedDialSocketEndsPromptly) {
  StartStack();
  for (auto after : {0ms, 300ms}) {
    SCOPED_TRACE(after.count());
    std::stop_source stop;
    if (after == 0ms) stop.request_stop();
    std::thread stopper([&] {
      std::this_thread::sleep_for(after);
      stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto fd = ns_.net->DialSocket(stop.get_token(), "10.77.0.200:80");
    stopper.join();
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Is(util::kCanceled)) << fd.error();
    EXPECT_EQ(fd.error().Message(), "dial tcp 10.77.0.200:80: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace dovrelinth::netstack
