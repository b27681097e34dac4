// Building blocks: the replay window, the timers' decisions, the message
// classifier, TAI64N, addresses and the crypto wrappers' known answers.
#include <gtest/gtest.h>

#include "test_util.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"
#include "wireguard/timers.h"

namespace dovrelinth::wireguard {
namespace {

using namespace std::chrono_literals;

// Checks small pieces of the protocol core without a device. The hash and X25519 are tested
// against fixed answers, and the replay window against a scripted sequence of counters. The timer
// state is asked for its decisions at chosen instants, and messages are classified by exact size.
// TAI64N ordering and address parsing complete the set. hex renders bytes in lowercase for
// comparison with the fixed answers, and Time is a plain duration, so timer instants are passed in
// directly rather than read from a clock.
std::string hex(Bytes b) {
  std::string s;
  for (auto v : b) s += fmt::format("{:02x}", v);
  return s;
}

TEST(Crypto, KnownAnswers) {
  ASSERT_TRUE(CryptoInit());
  HashValue h;
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  Hash(h, {abc});
  EXPECT_EQ(hex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  // RFC 7748, section 6.1.
  PrivateKey alice;
  ASSERT_TRUE(ParseHexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                          alice.data()));
  EXPECT_EQ(hex(PublicFromPrivate(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // A low-order point is refused.
  SymmetricKey out;
  PublicKey zero{};
  EXPECT_FALSE(Dh(out, alice, zero));
}

TEST(ReplayFilter, Window) {
  struct Step {
    std::uint64_t counter;
    bool ok;
  };
  const std::uint64_t w = ReplayFilter::kWindowSize;
  // Duplicates are refused, and out-of-order counters are accepted once. Jumping to w + 3 keeps 3
  // refused as already seen, while 4 is new. After w + 10, counter 10 sits exactly w behind and is
  // accepted once, while 9 is too old. A counter equal to the limit is refused, and limit - 1 is
  // accepted once.
  const std::vector<Step> steps = {
      {0, true},
      {0, false},
      {1, true},
      {1, false},
      {3, true},
      {2, true},
      {2, false},
      {w + 3, true},
      {3, false},
      {4, true},
      {w + 10, true},
      {9, false},
      {10, true},
      {10, false},
      {w + 2000, true},
      {w + 1999, true},
      {2000 - 1, false},
      {1ull << 40, true},
      {(1ull << 40) - w, true},
      {(1ull << 40) - w - 1, false},
      {kRejectAfterMessages, false},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages - 1, false},
  };
  // ValidateCounter both checks and records, so the steps only hold in this order.
  ReplayFilter f;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kRejectAfterMessages), steps[i].ok)
        << "step " << i << " counter " << steps[i].counter;
}

TEST(ReplayFilter, OutOfOrderInsideTheWindowIsAcceptedOnce) {
  ReplayFilter f;
  std::vector<std::uint64_t> order;
  // 7919 shares no factor with 1000, so i * 7919 mod 1000 visits each of 0 to 999 exactly once in
  // scrambled order.
  for (std::uint64_t i = 0; i < 1000; ++i) order.push_back((i * 7919) % 1000);
  for (auto c : order) EXPECT_TRUE(f.ValidateCounter(c, kRejectAfterMessages));
  for (auto c : order) EXPECT_FALSE(f.ValidateCounter(c, kRejectAfterMessages));
}

TEST(Timers, Decisions) {
  const Time t0 = 1h;
  Timers t;
  // Data sent with no answer: a new handshake after KEEPALIVE + REKEY_TIMEOUT.
  t.DataSent(t0, 100ms);
  // The second argument of DataSent pushes the deadline back, so at 15 s nothing fires and at 15 s
  // + 100 ms a handshake does.
  EXPECT_FALSE(t.Expire(t0 + 15s).new_handshake);
  EXPECT_TRUE(t.Expire(t0 + 15s + 100ms).new_handshake);
  // An authenticated answer cancels it.
  t.DataSent(t0, 0ms);
  t.AnyAuthenticatedPacketReceived(t0 + 1s);
  EXPECT_FALSE(t.Expire(t0 + 1min).any());

  // Data received: one keepalive after KEEPALIVE_TIMEOUT, unless we sent.
  t.DataReceived(t0);
  t.AnyAuthenticatedPacketSent(t0 + 1s);
  EXPECT_FALSE(t.Expire(t0 + 11s).send_keepalive);
  // A second receive while a keepalive is pending asks for one more. The first fires at t0 + 10 s,
  // the next 10 s after it at t0 + 20 s, and none follows.
  t.DataReceived(t0);
  t.DataReceived(t0 + 1s);  // asks for another one afterwards
  EXPECT_TRUE(t.Expire(t0 + 10s).send_keepalive);
  EXPECT_FALSE(t.Expire(t0 + 19s).send_keepalive);
  EXPECT_TRUE(t.Expire(t0 + 20s).send_keepalive);
  EXPECT_FALSE(t.Expire(t0 + 40s).send_keepalive);

  // Retransmission: counted, then given up after REKEY_ATTEMPT_TIME.
  Time now = t0;
  // Each step advances REKEY_TIMEOUT and re-initiates on a retransmit. After kMaxTimerHandshakes
  // retries it gives up, which schedules zeroing of key material, and HandshakeComplete resets the
  // attempt count.
  t.HandshakeInitiated(now, 0ms);
  int retries = 0;
  bool gave_up = false;
  for (int i = 0; i < 30 && !gave_up; ++i) {
    now += kRekeyTimeout;
    auto a = t.Expire(now);
    if (a.retransmit_handshake) {
      ++retries;
      t.HandshakeInitiated(now, 0ms);
    }
    gave_up = a.give_up_handshake;
  }
  EXPECT_EQ(retries, kMaxTimerHandshakes);
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(t.zero_key_material.has_value());
  t.HandshakeComplete(now);
  EXPECT_EQ(t.HandshakeAttempts(), 0);

  // Zeroing after three REJECT_AFTER_TIMEs; persistent keepalive on traffic.
  Timers z;
  z.SessionDerived(t0);
  EXPECT_FALSE(z.Expire(t0 + 3 * kRejectAfterTime - 1s).zero_key_material);
  EXPECT_TRUE(z.Expire(t0 + 3 * kRejectAfterTime).zero_key_material);
  // A traversal at t0 with a 25 s persistent keepalive puts the next deadline at t0 + 25 s, and
  // Stop clears every deadline.
  z.SetPersistentKeepalive(25s);
  z.AnyAuthenticatedPacketTraversal(t0);
  EXPECT_EQ(z.NextDeadline(), t0 + 25s);
  EXPECT_TRUE(z.Expire(t0 + 25s).send_keepalive);
  z.Stop();
  EXPECT_FALSE(z.NextDeadline().has_value());
}

TEST(Messages, ClassifyByTypeAndExactSize) {
  using R = DropReason;
  // kCount marks "no drop reason" for accepted messages, and want 0 is the type for every
  // rejection.
  constexpr R ok = R::kCount;
  struct Case {
    std::size_t size;
    std::uint8_t type;
    std::uint8_t reserved;
    std::uint8_t want;
    DropReason why;
  };
  // Initiation (148), response (92) and cookie (64) must match exactly, while transport needs at
  // least 32 and accepts more. Below 4 bytes the message is too short, and byte 2 must be zero.
  const Case cases[] = {
      {148, 1, 0, 1, ok},
      {147, 1, 0, 0, R::kInvalidLength},
      {149, 1, 0, 0, R::kInvalidLength},
      {92, 2, 0, 2, ok},
      {93, 2, 0, 0, R::kInvalidLength},
      {64, 3, 0, 3, ok},
      {65, 3, 0, 0, R::kInvalidLength},
      {32, 4, 0, 4, ok},
      {31, 4, 0, 0, R::kInvalidLength},
      {1500, 4, 0, 4, ok},
      {148, 1, 7, 0, R::kNonzeroReserved},
      {32, 5, 0, 0, R::kUnknownType},
      {32, 0, 0, 0, R::kUnknownType},
      {3, 4, 0, 0, R::kMessageTooShort},
      {0, 0, 0, 0, R::kMessageTooShort},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> d(c.size, 0);
    if (!d.empty()) d[0] = c.type;
    if (d.size() > 2) d[2] = c.reserved;
    const Classified got = ClassifyMessage(d);
    EXPECT_EQ(got.type, c.want) << c.size << " type " << int(c.type);
    EXPECT_EQ(got.reason, c.why) << c.size << " type " << int(c.type);
  }
}

TEST(Tai64n, OrderFollowsTime) {
  // A fixed instant keeps the result independent of the wall clock. The checks show 1000 ns
  // already orders two stamps, and whole seconds outrank the nanosecond part (1 s after 999 ms); a
  // stamp is never after itself.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto a = MakeTai64n(t);
  EXPECT_EQ(a[0], 0x40);  // the TAI64 label
  EXPECT_TRUE(Tai64nAfter(MakeTai64n(t + 1ns * 1000), a));
  EXPECT_TRUE(Tai64nAfter(MakeTai64n(t + 1s), MakeTai64n(t + 999ms)));
  EXPECT_FALSE(Tai64nAfter(a, a));
}

TEST(NetIp, ParseAndFormat) {
  auto p = IpPrefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToString(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(testing::V4(10, 200, 0, 1)));
  EXPECT_FALSE(p->Contains(testing::V4(11, 0, 0, 1)));
  auto v6 = IpPrefix::Parse("::/0");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->Contains(testing::V4(1, 2, 3, 4)));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "host/8", "10.0.0.0/-1"})
    EXPECT_FALSE(IpPrefix::Parse(bad)) << bad;

  // The zone survives formatting, and IPv6 needs brackets before a port. An unbracketed IPv6
  // address, a bracketed IPv4 address, a port above 65535 and a host name are refused.
  auto ap = AddrPort::Parse("[fe80::1%eth0]:51820");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->ToString(), "[fe80::1%eth0]:51820");
  EXPECT_EQ(AddrPort::Parse("192.0.2.1:2408")->ToString(), "192.0.2.1:2408");
  for (const char* bad :
       {"engage.example:2408", "192.0.2.1", "192.0.2.1:70000", "::1:80", "[192.0.2.1]:80"})
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;

  UdpEndpoint ep(*AddrPort::Parse("1.2.3.4:258"));
  // DstToBytes gives the address bytes and then the port low byte first: 258 is 0x0102, giving 2
  // then 1.
  EXPECT_EQ(ep.DstToBytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 2, 1}));
}

}  // namespace
}  // namespace dovrelinth::wireguard
