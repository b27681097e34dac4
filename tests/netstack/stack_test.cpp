// The stack on its own, without a peer: its address checks and its life.
#include <gtest/gtest.h>

#include "io_thread.h"
#include "netstack/netstack.h"

#include <future>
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

// A TCP SYN from 10.0.0.1:40000 to dst:port (checksums are not checked on
// input: the tunnel has authenticated the packet).
std::vector<std::uint8_t> Syn(std::uint8_t dst_last, std::uint16_t port) {
  std::vector<std::uint8_t> p = {0x45,
                                 0,
                                 0,
                                 40,
                                 0,
                                 1,
                                 0x40,
                                 0,
                                 64,
                                 6,
                                 0,
                                 0,
                                 10,
                                 0,
                                 0,
                                 1,
                                 10,
                                 0,
                                 0,
                                 dst_last,  // IPv4
                                 0x9c,
                                 0x40,
                                 std::uint8_t(port >> 8),
                                 std::uint8_t(port),
                                 0,
                                 0,
                                 0,
                                 1,  // ports, seq
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x50,
                                 0x02,
                                 0xff,
                                 0xff,
                                 0,
                                 0,
                                 0,
                                 0};  // SYN
  return p;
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

}  // namespace
}  // namespace dovrelinth::netstack
