// The stack on its own, without a peer: its address checks and its life.
#include <gtest/gtest.h>

#include "io_thread.h"
#include "netstack/netstack.h"

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace dovrelinth::netstack {
namespace {

TEST(ParseDialAddress, Table) {
  struct Case {
    std::string in, host;
    int port;  // 0: error expected
  } cases[] = {
      {"example.com:443", "example.com", 443},
      {"10.0.0.1:80", "10.0.0.1", 80},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080},
      {"example.com", "", 0},
      {"2001:db8::1:80", "", 0},
      {"[2001:db8::1]", "", 0},
      {"host:0", "", 0},
      {"host:65536", "", 0},
      {"host:http", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host:+80", "", 0},
      {"host:0080", "host", 80},
      {"[::1]:65535", "::1", 65535},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    auto err = ParseDialAddress(c.in, host, port);
    if (c.port == 0) {
      EXPECT_TRUE(err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(CreateNetstack, RejectsBadInputAndASecondStack) {
  testsupport::IoThread run;
  const auto ex = run.Executor();
  // The stack owns no thread: without an executor it cannot run.
  auto none = CreateNetstack({"10.0.0.2"}, {}, 1280, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "netstack: no executor to run on");
  auto bad = CreateNetstack({"10.0.0.300"}, {}, 1280, ex);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "netstack: invalid local address \"10.0.0.300\"");
  EXPECT_FALSE(CreateNetstack({"10.0.0.2"}, {"dns.example"}, 1280, ex));
  EXPECT_FALSE(CreateNetstack({}, {}, 1280, ex));
  EXPECT_FALSE(CreateNetstack({"10.0.0.2"}, {}, 100, ex));

  auto first = CreateNetstack({"10.0.0.2", "fd00::2"}, {"10.0.0.1"}, 1280, ex);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->device->MTU(), 1280);
  auto second = CreateNetstack({"10.0.0.3"}, {}, 1280, ex);
  EXPECT_FALSE(second);
  first->net->Close();
  EXPECT_FALSE(first->device->Close());  // twice is harmless
  auto third = CreateNetstack({"10.0.0.3"}, {}, 1280, ex);
  EXPECT_TRUE(third) << third.error();
  if (third) third->net->Close();
}

// A TCP segment from 10.0.0.1:src_port to 10.0.0.dst_last:dst_port, with no
// options and len bytes of data. Checksums are left out: they are not
// checked on input, as the tunnel has authenticated the packet.
std::vector<std::uint8_t> Segment(std::uint16_t src_port, std::uint8_t dst_last,
                                  std::uint16_t dst_port, std::uint32_t seq, std::uint32_t ack,
                                  std::uint8_t flags, std::size_t len) {
  const std::size_t total = 40 + len;
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, dst_last};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = std::uint8_t(v >> 8);
    p[at + 1] = std::uint8_t(v);
  };
  put16(20, src_port);
  put16(22, dst_port);
  put16(24, seq >> 16);
  put16(26, seq);
  put16(28, ack >> 16);
  put16(30, ack);
  p[32] = 0x50;
  p[33] = flags;
  put16(34, 0xffff);
  for (std::size_t i = 0; i < len; ++i) p[40 + i] = std::uint8_t('a' + (seq + i) % 26);
  return p;
}

// A TCP SYN from 10.0.0.1:40000 to 10.0.0.dst_last:port.
std::vector<std::uint8_t> Syn(std::uint8_t dst_last, std::uint16_t port) {
  return Segment(40000, dst_last, port, 1, 0, 0x02, 0);
}

// On an executor handed in, lwIP runs on a strand of it: a packet written
// there is taken in at once, and what lwIP sends goes to the sink there, with
// no queue and no thread of the stack's own in between.
TEST(CreateNetstack, OnAnExecutorTakesPacketsInAndHandsThemOutOnItsStrand) {
  testsupport::IoThread run;
  const std::thread::id runner = run.Id();

  auto ns = CreateNetstack({"10.0.0.2"}, {}, 1280, run.Executor());
  ASSERT_TRUE(ns) << ns.error();
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::thread::id> sent_on;
  ASSERT_TRUE(ns->device->SetPacketSink([&](std::span<const std::uint8_t> p) {
    sent.emplace_back(p.begin(), p.end());
    sent_on.push_back(std::this_thread::get_id());
  }));

  // Nobody listens on port 9: the reset comes back within the Write call.
  std::promise<std::size_t> after_write;
  asio::post(ns->executor, [&] {
    const auto syn = Syn(2, 9);
    EXPECT_FALSE(ns->device->Write(syn));
    after_write.set_value(sent.size());
  });
  ASSERT_EQ(after_write.get_future().get(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  const auto& rst = sent[0];
  ASSERT_EQ(rst.size(), 40u);
  EXPECT_EQ(rst[9], 6);  // TCP
  EXPECT_EQ(std::vector<std::uint8_t>(rst.begin() + 16, rst.begin() + 20),
            (std::vector<std::uint8_t>{10, 0, 0, 1}));  // back to the sender
  EXPECT_EQ((rst[22] << 8) | rst[23], 40000);           // its port
  EXPECT_TRUE(rst[33] & 0x04) << "RST flag";
  EXPECT_EQ(sent_on[0], runner);

  // Packets for another address are not taken in; nothing answers them.
  std::promise<std::size_t> after_other;
  asio::post(ns->executor, [&] {
    const auto syn = Syn(7, 9);
    (void)ns->device->Write(syn);
    after_other.set_value(sent.size());
  });
  EXPECT_EQ(after_other.get_future().get(), 1u);

  // Closing waits for the stack to end on the executor; a new one can start.
  ns->net->Close();
  EXPECT_TRUE(ns->device->Write(Syn(2, 9)).Is(wireguard::kPacketDeviceClosed));
  auto next = CreateNetstack({"10.0.0.3"}, {}, 1280, run.Executor());
  EXPECT_TRUE(next) << next.error();
  if (next) next->net->Close();
}

std::uint32_t Get32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 |
         std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// A burst of segments taken in together is answered with one ACK once it
// is in, not with one for every second segment as each arrives; a lone
// segment still gets its delayed ACK; every byte reaches the reader.
TEST(CreateNetstack, ABurstTakenInTogetherIsAcknowledgedOnceWhenItIsIn) {
  testsupport::IoThread run;
  auto ns = CreateNetstack({"10.0.0.2"}, {}, 1280, run.Executor());
  ASSERT_TRUE(ns) << ns.error();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> sent;  // written on the strand
  ASSERT_TRUE(ns->device->SetPacketSink([&](std::span<const std::uint8_t> p) {
    std::lock_guard lk(mu);
    sent.emplace_back(p.begin(), p.end());
    cv.notify_all();
  }));
  auto waitSent = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  };
  // Runs fn on the stack's strand and returns what it sent meanwhile.
  auto onStrand = [&](auto fn) {
    std::promise<std::size_t> sent_during;
    asio::post(ns->executor, [&] {
      std::size_t before;
      {
        std::lock_guard lk(mu);
        before = sent.size();
      }
      fn();
      std::lock_guard lk(mu);
      sent_during.set_value(sent.size() - before);
    });
    return sent_during.get_future().get();
  };

  std::promise<std::unique_ptr<net::Stream>> dialed;
  auto dial = [&]() -> asio::awaitable<void> {
    std::string network = "tcp", address = "10.0.0.1:80";
    auto r = co_await ns->net->DialContext(network, address);
    dialed.set_value(r ? std::move(*r) : nullptr);
  };
  asio::co_spawn(run.Executor(), dial(), asio::detached);
  ASSERT_TRUE(waitSent(1));
  std::vector<std::uint8_t> syn;
  {
    std::lock_guard lk(mu);
    syn = sent[0];
  }
  ASSERT_GE(syn.size(), 40u);
  ASSERT_TRUE(syn[33] & 0x02) << "SYN";
  const std::uint16_t port = std::uint16_t(syn[20] << 8 | syn[21]);
  const std::uint32_t isn = Get32(syn, 24);
  const std::uint32_t peer_isn = 5000;
  const std::size_t handshake_acks = onStrand(
      [&] { EXPECT_FALSE(ns->device->Write(Segment(80, 2, port, peer_isn, isn + 1, 0x12, 0))); });
  EXPECT_EQ(handshake_acks, 1u);
  auto stream = dialed.get_future().get();
  ASSERT_TRUE(stream);

  constexpr int kBurst = 10;
  constexpr std::size_t kLen = 500;
  std::uint32_t seq = peer_isn + 1;
  std::size_t base;
  {
    std::lock_guard lk(mu);
    base = sent.size();
  }
  const std::size_t during_burst = onStrand([&] {
    for (int i = 0; i < kBurst; ++i, seq += kLen)
      EXPECT_FALSE(ns->device->Write(Segment(80, 2, port, seq, isn + 1, 0x18, kLen)));
  });
  EXPECT_EQ(during_burst, 0u) << "ACKs sent while the burst was taken in";
  ASSERT_TRUE(waitSent(base + 1));
  {
    std::lock_guard lk(mu);
    const auto& ack = sent[base];
    ASSERT_EQ(ack.size(), 40u) << "a pure ACK";
    EXPECT_EQ(Get32(ack, 28), seq) << "it acknowledges the whole burst";
  }
  // A lone segment: its ACK is delayed, not lost.
  const std::size_t during_lone = onStrand(
      [&] { EXPECT_FALSE(ns->device->Write(Segment(80, 2, port, seq, isn + 1, 0x18, kLen))); });
  EXPECT_EQ(during_lone, 0u) << "the ACK of a lone segment waits";
  seq += kLen;
  ASSERT_TRUE(waitSent(base + 2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(Get32(sent[base + 1], 28), seq);
    EXPECT_EQ(sent.size(), base + 2) << "one ACK for the burst, one for the lone segment";
  }

  // Every byte, in order.
  std::string got;
  auto read = [&]() -> asio::awaitable<void> {
    std::array<char, 8192> buf;
    while (got.size() < (kBurst + 1) * kLen) {
      auto r = co_await stream->ReadSome(asio::buffer(buf));
      if (r.ec) break;
      got.append(buf.data(), r.n);
    }
  };
  asio::co_spawn(run.Executor(), read(), asio::use_future).get();
  ASSERT_EQ(got.size(), (kBurst + 1) * kLen);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], char('a' + (peer_isn + 1 + i) % 26)) << i;
  stream->Close();
  ns->net->Close();
}

}  // namespace
}  // namespace dovrelinth::netstack
