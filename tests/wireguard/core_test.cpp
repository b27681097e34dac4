// The protocol core between two instances, over an in-memory "network" and a
// manual clock: handshake, transport, replay, cookies and the timers.
#include <gtest/gtest.h>

#include "test_util.h"
#include "wireguard/cookie.h"
#include "wireguard/messages.h"
#include "wireguard/udp_bind.h"

namespace dovrelinth::wireguard {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Side {
  KeyPair keys = NewKeys();
  RecordingSink sink;
  std::unique_ptr<Core> core;
  EndpointPtr addr;  // where the other side sees it
  PeerPtr peer;      // its view of the other side
  IpAddr ip;
};

class CorePair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    setup(a, V4(10, 0, 0, 1), 1001);
    setup(b, V4(10, 0, 0, 2), 1002);
    connect(a, b, /*with_endpoint=*/true);
    connect(b, a, /*with_endpoint=*/false);  // b learns a's address from the handshake
    a.core->SetRunning(true);
    b.core->SetRunning(true);
    scratch.resize(a.core->BufferSize());
  }

  void setup(Side& s, IpAddr ip, std::uint16_t port) {
    s.core = std::make_unique<Core>(clock, s.sink, 1420);
    s.core->SetPrivateKey(&s.keys.priv);
    s.addr = std::make_shared<UdpEndpoint>(AddrPort{V4(127, 0, 0, 1), port});
    s.ip = ip;
  }

  void connect(Side& s, Side& other, bool with_endpoint) {
    s.peer = s.core->AddPeer(other.keys.pub);
    s.core->AddAllowedIp(s.peer, IpPrefix{other.ip, 32});
    if (with_endpoint) s.core->SetEndpoint(s.peer, other.addr, scratch);
  }

  // Sends a packet from s towards the other side's address.
  void send(Side& s, const Packet& p) {
    std::vector<std::uint8_t> buf(s.core->BufferSize());
    std::copy(p.begin(), p.end(), buf.begin() + kTransportHeaderSize);
    s.core->HandlePacket(buf, p.size());
  }

  void deliver(Side& to, Packet d, Side& from) { to.core->HandleDatagram(d, from.addr, scratch); }
  // Delivers and gives the reason the datagram was dropped, if it was.
  std::optional<DropReason> drop(Side& to, Packet d, Side& from) {
    return to.core->HandleDatagram(d, from.addr, scratch);
  }

  // Carries datagrams both ways until nothing moves; returns how many moved.
  int pump() {
    int moved = 0;
    for (int round = 0; round < 20; ++round) {
      auto an = a.sink.TakeNet();
      auto bn = b.sink.TakeNet();
      if (an.empty() && bn.empty()) break;
      for (auto& d : an) deliver(b, d, a), ++moved;
      for (auto& d : bn) deliver(a, d, b), ++moved;
    }
    return moved;
  }

  void handshake() {
    send(a, Ipv4Packet(a.ip, b.ip, 8));
    pump();
    ASSERT_EQ(b.sink.TakeTun().size(), 1u);
  }

  std::shared_ptr<ManualClock> clock;
  Side a, b;
  std::vector<std::uint8_t> scratch;
};

TEST_F(CorePair, HandshakeMessagesHaveTheirFormatAndCarryTraffic) {
  const Packet p = Ipv4Packet(a.ip, b.ip, 9);  // 29 bytes: padded to 32
  send(a, p);
  auto init = a.sink.TakeNet();
  ASSERT_EQ(init.size(), 1u);
  ASSERT_EQ(init[0].size(), kInitiationSize);
  EXPECT_EQ(init[0][0], kMessageInitiation);
  EXPECT_EQ(init[0][1] | init[0][2] | init[0][3], 0);
  // No cookie yet: mac2 is zero, mac1 is not.
  EXPECT_TRUE(
      std::all_of(init[0].begin() + kInitMac2Off, init[0].end(), [](auto v) { return v == 0; }));
  EXPECT_FALSE(std::all_of(init[0].begin() + kInitMac1Off, init[0].begin() + kInitMac2Off,
                           [](auto v) { return v == 0; }));

  deliver(b, init[0], a);
  auto resp = b.sink.TakeNet();
  ASSERT_EQ(resp.size(), 1u);
  ASSERT_EQ(resp[0].size(), kResponseSize);
  EXPECT_EQ(resp[0][0], kMessageResponse);
  // The response names the initiation's sender index as receiver.
  EXPECT_TRUE(std::equal(init[0].begin() + 4, init[0].begin() + 8, resp[0].begin() + 8));

  deliver(a, resp[0], b);
  auto data = a.sink.TakeNet();
  ASSERT_EQ(data.size(), 1u);  // the staged packet, no separate keepalive
  EXPECT_EQ(data[0][0], kMessageTransport);
  EXPECT_EQ(data[0].size(), kTransportHeaderSize + 32 + kAeadTagSize);
  EXPECT_TRUE(std::equal(resp[0].begin() + 4, resp[0].begin() + 8, data[0].begin() + 4));
  EXPECT_EQ(LoadLE64(&data[0][8]), 0u);

  deliver(b, data[0], a);
  auto got = b.sink.TakeTun();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);  // padding stripped by the IP length

  // And back, now that b holds a confirmed session.
  const Packet back = Ipv4Packet(b.ip, a.ip, 100, 0x11);
  send(b, back);
  auto bn = b.sink.TakeNet();
  ASSERT_EQ(bn.size(), 1u);
  EXPECT_EQ(bn[0][0], kMessageTransport);
  deliver(a, bn[0], b);
  auto ga = a.sink.TakeTun();
  ASSERT_EQ(ga.size(), 1u);
  EXPECT_EQ(ga[0], back);
}

TEST_F(CorePair, ReplayedTamperedAndMisroutedTransportIsDropped) {
  handshake();
  send(a, Ipv4Packet(a.ip, b.ip, 40));
  auto d = a.sink.TakeNet();
  ASSERT_EQ(d.size(), 1u);
  deliver(b, d[0], a);
  deliver(b, d[0], a);  // replay
  EXPECT_EQ(b.sink.TakeTun().size(), 1u);

  send(a, Ipv4Packet(a.ip, b.ip, 40));
  d = a.sink.TakeNet();
  d[0][30] ^= 1;  // tampered ciphertext
  deliver(b, d[0], a);
  EXPECT_TRUE(b.sink.TakeTun().empty());

  // A source address outside a's allowed IPs (cryptokey routing).
  a.core->AddAllowedIp(a.peer, IpPrefix{V4(10, 9, 9, 9), 32});
  send(a, Ipv4Packet(V4(10, 9, 9, 8), b.ip, 10));
  d = a.sink.TakeNet();
  ASSERT_EQ(d.size(), 1u);
  deliver(b, d[0], a);
  EXPECT_TRUE(b.sink.TakeTun().empty());

  // Packets to addresses no peer owns are not sent at all.
  send(a, Ipv4Packet(a.ip, V4(192, 0, 2, 1), 10));
  EXPECT_TRUE(a.sink.TakeNet().empty());
}

TEST_F(CorePair, ReplayedInitiationIsIgnored) {
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  auto init = a.sink.TakeNet();
  deliver(b, init[0], a);
  EXPECT_EQ(b.sink.TakeNet().size(), 1u);
  clock->Advance(1s);
  deliver(b, init[0], a);  // same timestamp: replay
  EXPECT_TRUE(b.sink.TakeNet().empty());
}

TEST_F(CorePair, CookieReplyUnderLoadThenMac2IsAccepted) {
  b.core->ForceUnderLoad(true);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  auto init = a.sink.TakeNet();
  deliver(b, init[0], a);
  auto reply = b.sink.TakeNet();
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_EQ(reply[0].size(), kCookieReplySize);
  EXPECT_EQ(reply[0][0], kMessageCookieReply);
  deliver(a, reply[0], b);

  // The retransmission carries mac2 and gets answered.
  clock->Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  a.core->Tick(scratch);
  auto retry = a.sink.TakeNet();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_FALSE(
      std::all_of(retry[0].begin() + kInitMac2Off, retry[0].end(), [](auto v) { return v == 0; }));
  deliver(b, retry[0], a);
  auto resp = b.sink.TakeNet();
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0][0], kMessageResponse);
}

TEST_F(CorePair, HandshakeRetransmitsThenGivesUp) {
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  int initiations = int(a.sink.TakeNet().size());
  // Nobody answers.
  for (int i = 0; i < 40; ++i) {
    clock->Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    a.core->Tick(scratch);
    initiations += int(a.sink.TakeNet().size());
  }
  // The first plus MAX_TIMER_HANDSHAKES retries, then nothing more.
  EXPECT_EQ(initiations, 1 + kMaxTimerHandshakes);
  {
    std::lock_guard lk(a.peer->mu);
    EXPECT_TRUE(a.peer->staged.Empty());
  }
  // New data starts over.
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  EXPECT_EQ(a.sink.TakeNet().size(), 1u);
}

TEST_F(CorePair, PassiveKeepaliveAfterReceivingData) {
  handshake();
  b.sink.TakeNet();
  clock->Advance(kKeepaliveTimeout - 1s);
  b.core->Tick(scratch);
  EXPECT_TRUE(b.sink.TakeNet().empty());
  clock->Advance(2s);
  b.core->Tick(scratch);
  auto ka = b.sink.TakeNet();
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0].size(), kTransportMinSize);  // empty payload
  deliver(a, ka[0], b);
  EXPECT_TRUE(a.sink.TakeTun().empty());  // keepalives never reach the tunnel
}

TEST_F(CorePair, NewHandshakeWhenSentDataGetsNoAnswer) {
  handshake();
  a.sink.TakeNet();
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  a.sink.TakeNet();  // lost
  clock->Advance(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax);
  a.core->Tick(scratch);
  auto out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], kMessageInitiation);
}

TEST_F(CorePair, RekeyAfterTimeAndRejectAfterTime) {
  handshake();
  pump();
  // Before REKEY_AFTER_TIME: data only.
  clock->Advance(kRekeyAfterTime - 1s);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  auto out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], kMessageTransport);
  deliver(b, out[0], a);
  // After it: data still goes with the old key, and a new handshake starts.
  clock->Advance(2s);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], kMessageTransport);
  EXPECT_EQ(out[1][0], kMessageInitiation);
  // The rotation completes, both sides keep talking on the new session.
  for (auto& d : out) deliver(b, d, a);
  pump();
  b.sink.TakeTun();
  send(b, Ipv4Packet(b.ip, a.ip, 8));
  pump();
  EXPECT_EQ(a.sink.TakeTun().size(), 1u);

  // A session older than REJECT_AFTER_TIME is never used: the packet waits
  // for a new handshake instead.
  clock->Advance(kRejectAfterTime + 1s);
  a.sink.TakeNet();
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], kMessageInitiation);
  deliver(b, out[0], a);
  pump();
  EXPECT_EQ(b.sink.TakeTun().size(), 1u);
}

TEST_F(CorePair, PersistentKeepaliveAndZeroingOfKeys) {
  handshake();
  send(b, Ipv4Packet(b.ip, a.ip, 8));  // answers, so a expects no new handshake
  pump();
  a.core->SetPersistentKeepalive(a.peer, 25s, scratch);
  a.sink.TakeNet();  // the immediate one
  clock->Advance(25s + 1ms);
  a.core->Tick(scratch);
  auto ka = a.sink.TakeNet();
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0].size(), kTransportMinSize);

  a.core->SetPersistentKeepalive(a.peer, 0s, scratch);
  clock->Advance(3 * kRejectAfterTime + 1s);
  a.core->Tick(scratch);
  std::lock_guard lk(a.peer->mu);
  EXPECT_FALSE(a.peer->current);
  EXPECT_FALSE(a.peer->previous);
}

TEST_F(CorePair, TimersArmedBeforeThePlannedTickAreReported) {
  // With no tick planned, the retry the first handshake arms is news.
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  EXPECT_GE(a.sink.earlier_deadlines.exchange(0), 1);
  pump();
  ASSERT_EQ(b.sink.TakeTun().size(), 1u);

  // Planned at their next deadline, both sides keep quiet about timers that
  // are armed no earlier: more data from a (its new-handshake timer runs
  // already), received by b (its keepalive is due already).
  a.core->ScheduleTick(a.core->NextDeadline());
  b.core->ScheduleTick(b.core->NextDeadline());
  a.sink.earlier_deadlines = 0;
  b.sink.earlier_deadlines = 0;
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  pump();
  EXPECT_EQ(a.sink.earlier_deadlines, 0);
  EXPECT_EQ(b.sink.earlier_deadlines, 0);

  // Data from b makes a owe a keepalive before its new-handshake timer.
  send(b, Ipv4Packet(b.ip, a.ip, 8));
  pump();
  EXPECT_EQ(a.sink.earlier_deadlines.exchange(0), 1);
  EXPECT_EQ(b.sink.earlier_deadlines, 0);
  a.core->ScheduleTick(a.core->NextDeadline());

  // A one-second keepalive is due long before a's planned tick.
  a.core->SetPersistentKeepalive(a.peer, 1s, scratch);
  EXPECT_GE(a.sink.earlier_deadlines, 1);
  ASSERT_TRUE(a.core->NextDeadline());
  EXPECT_EQ(*a.core->NextDeadline(), clock->Now() + 1s);
}

TEST_F(CorePair, MovingThePeerStartsAFreshHandshakeAtTheNewEndpoint) {
  handshake();
  pump();
  clock->Advance(1s);  // handshake timestamps must grow
  auto other = std::make_shared<UdpEndpoint>(AddrPort{V4(127, 0, 0, 9), 2000});
  a.core->SetEndpoint(a.peer, other, scratch);
  auto out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], kMessageInitiation);
  // Data waits for the new session rather than using the old one.
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  EXPECT_TRUE(a.sink.TakeNet().empty());
  deliver(b, out[0], a);
  pump();
  EXPECT_EQ(b.sink.TakeTun().size(), 1u);
}

TEST_F(CorePair, ResponderAnswersAHandshakeThePeerStarts) {
  // b has no endpoint for a; a starts, and b can send once a confirms.
  handshake();
  send(b, Ipv4Packet(b.ip, a.ip, 8));
  pump();
  EXPECT_EQ(a.sink.TakeTun().size(), 1u);
  EXPECT_EQ(b.core->Peers().size(), 1u);
}

}  // namespace
}  // namespace dovrelinth::wireguard

namespace dovrelinth::wireguard {
namespace {

using namespace testing;

TEST_F(CorePair, MessageCountLimits) {
  handshake();
  pump();
  // REKEY_AFTER_MESSAGES: the packet goes, and a new handshake starts.
  a.peer->current->send_counter.store(kRekeyAfterMessages);
  clock->Advance(kRekeyTimeout + 1s);  // past the initiation rate limit
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  auto out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], kMessageTransport);
  EXPECT_EQ(out[1][0], kMessageInitiation);
  pump();
  b.sink.TakeTun();

  // REJECT_AFTER_MESSAGES: that session never sends again.
  std::shared_ptr<Keypair> cur;
  {
    std::lock_guard lk(a.peer->mu);
    cur = a.peer->current;
  }
  ASSERT_TRUE(cur);
  cur->send_counter.store(kRejectAfterMessages);
  clock->Advance(kRekeyTimeout + 1s);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  out = a.sink.TakeNet();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], kMessageInitiation);
}

TEST_F(CorePair, Ipv6PacketsFollowTheirAllowedIps) {
  auto v6 = [](std::uint8_t last) {
    std::uint8_t b[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return IpAddr::V6(std::span<const std::uint8_t, 16>(b, 16));
  };
  a.core->AddAllowedIp(a.peer, *IpPrefix::Parse("::/0"));
  b.core->AddAllowedIp(b.peer, *IpPrefix::Parse("fd00::1/128"));
  Packet p(40 + 30, 0x77);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = 0;
  p[5] = 30;  // payload length
  p[6] = 17;
  p[7] = 64;
  const IpAddr src = v6(1), dst = v6(2);
  std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 8);
  std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 24);
  send(a, p);
  pump();
  auto got = b.sink.TakeTun();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
}

}  // namespace
}  // namespace dovrelinth::wireguard

namespace dovrelinth::wireguard {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Every way a datagram or a packet is turned away, and the reason the core
// gives for it. Each case starts from a completed handshake (a initiated,
// b answered and holds the confirmed session).
class CoreDrops;
struct DropCase {
  const char* name;
  std::function<std::optional<DropReason>(CoreDrops&)> run;
  std::optional<DropReason> want;
};

class CoreDrops : public CorePair, public ::testing::WithParamInterface<DropCase> {
 public:
  static std::vector<DropCase> Cases();

 protected:
  // Fills in the MACs of a handshake message changed by a test, as its
  // sender would for the receiver `to`.
  void remac(Packet& m, const Side& to) {
    CookieGenerator g;
    g.Init(to.keys.pub);
    g.AddMacs(m, clock->Now());
  }
  // A fresh initiation from a (the clock moves on so that it is newer).
  Packet initiation() {
    clock->Advance(1s);
    a.core->InitiateHandshake(a.peer, true);
    auto out = a.sink.TakeNet();
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
  }
  // A transport message from a to b carrying an IPv4 packet.
  Packet transport(std::size_t payload = 20) {
    send(a, Ipv4Packet(a.ip, b.ip, payload));
    auto out = a.sink.TakeNet();
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
  }
  // b's response to a fresh initiation of a.
  Packet response() {
    deliver(b, initiation(), a);
    auto out = b.sink.TakeNet();
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
  }
};

std::vector<DropCase> CoreDrops::Cases() {
  using R = DropReason;
  auto bytes = [](std::size_t n, std::uint8_t type) {
    Packet p(n, 0x5c);
    p[0] = type;
    p[1] = p[2] = p[3] = 0;
    return p;
  };
  return {
      {"TooShort",
       [](CoreDrops& f) {
         return f.drop(f.b, {4, 0, 0}, f.a);
       },
       R::kMessageTooShort},
      {"UnknownType", [=](CoreDrops& f) { return f.drop(f.b, bytes(148, 5), f.a); },
       R::kUnknownType},
      {"TypeZero", [=](CoreDrops& f) { return f.drop(f.b, bytes(32, 0), f.a); }, R::kUnknownType},
      {"InitiationOneByteShort", [=](CoreDrops& f) { return f.drop(f.b, bytes(147, 1), f.a); },
       R::kInvalidLength},
      {"ResponseOneByteLong", [=](CoreDrops& f) { return f.drop(f.a, bytes(93, 2), f.b); },
       R::kInvalidLength},
      {"TransportBelowMinimum", [=](CoreDrops& f) { return f.drop(f.b, bytes(31, 4), f.a); },
       R::kInvalidLength},
      {"ReservedBytesStamped",  // as a WARP peer stamps them
       [](CoreDrops& f) {
         Packet d = f.transport();
         d[1] = 12, d[2] = 34, d[3] = 56;
         return f.drop(f.b, d, f.a);
       },
       R::kNonzeroReserved},
      {"InitiationWithBadMac1",
       [](CoreDrops& f) {
         Packet d = f.initiation();
         d[kInitMac1Off] ^= 1;
         return f.drop(f.b, d, f.a);
       },
       R::kInvalidMac1},
      {"ResponseWithBadMac1", [=](CoreDrops& f) { return f.drop(f.a, bytes(92, 2), f.b); },
       R::kInvalidMac1},
      {"UnderLoadWithoutCookie",
       [](CoreDrops& f) {
         f.b.core->ForceUnderLoad(true);
         auto r = f.drop(f.b, f.initiation(), f.a);
         auto reply = f.b.sink.TakeNet();
         EXPECT_EQ(reply.size(), 1u);
         EXPECT_EQ(reply.at(0)[0], kMessageCookieReply);
         return r;
       },
       R::kCookieRequired},
      {"InitiationNotForUs",  // static key sealed for someone else
       [](CoreDrops& f) {
         Packet d = f.initiation();
         d[kInitStaticOff] ^= 1;
         f.remac(d, f.b);
         return f.drop(f.b, d, f.a);
       },
       R::kInvalidInitiation},
      {"InitiationFromAStranger",
       [](CoreDrops& f) {
         Side c;
         c.core = std::make_unique<Core>(f.clock, c.sink, 1420);
         c.core->SetPrivateKey(&c.keys.priv);
         c.core->SetRunning(true);
         auto p = c.core->AddPeer(f.b.keys.pub);
         c.core->SetEndpoint(p, f.b.addr, f.scratch);
         c.core->InitiateHandshake(p, true);
         auto out = c.sink.TakeNet();
         EXPECT_EQ(out.size(), 1u);
         return f.b.core->HandleDatagram(out.at(0), f.a.addr, f.scratch);
       },
       R::kUnknownPeer},
      {"ReplayedInitiation",
       [](CoreDrops& f) {
         Packet d = f.initiation();
         EXPECT_EQ(f.drop(f.b, d, f.a), std::nullopt);
         f.clock->Advance(1s);
         return f.drop(f.b, d, f.a);
       },
       R::kReplayedInitiation},
      {"InitiationTooSoon",
       [](CoreDrops& f) {
         EXPECT_EQ(f.drop(f.b, f.initiation(), f.a), std::nullopt);
         f.clock->Advance(1ms);
         f.a.core->InitiateHandshake(f.a.peer, true);  // newer, but only 1 ms later
         return f.drop(f.b, f.a.sink.TakeNet().at(0), f.a);
       },
       R::kInitiationTooSoon},
      {"ResponseDeliveredTwice",
       [](CoreDrops& f) {
         Packet r = f.response();
         EXPECT_EQ(f.drop(f.a, r, f.b), std::nullopt);
         return f.drop(f.a, r, f.b);
       },
       R::kUnexpectedResponse},
      {"TamperedResponse",
       [](CoreDrops& f) {
         Packet r = f.response();
         r[kRespEmptyOff] ^= 1;
         f.remac(r, f.a);
         return f.drop(f.a, r, f.b);
       },
       R::kInvalidResponse},
      {"CookieReplyToUnknownIndex",
       [=](CoreDrops& f) {
         Packet d = bytes(64, 3);
         StoreLE32(&d[kCookieReceiverOff], 0x01020304);
         return f.drop(f.a, d, f.b);
       },
       R::kUnknownReceiver},
      {"CookieReplyThatDoesNotDecrypt",
       [=](CoreDrops& f) {
         Packet init = f.initiation();  // a's handshake in flight
         Packet d = bytes(64, 3);
         std::copy(init.begin() + kInitSenderOff, init.begin() + kInitSenderOff + 4,
                   d.begin() + kCookieReceiverOff);
         return f.drop(f.a, d, f.b);
       },
       R::kInvalidCookieReply},
      {"TransportToUnknownIndex",
       [](CoreDrops& f) {
         Packet d = f.transport();
         d[kTransportReceiverOff] ^= 0xff;
         return f.drop(f.b, d, f.a);
       },
       R::kUnknownReceiver},
      {"ReplayedTransport",
       [](CoreDrops& f) {
         Packet d = f.transport();
         EXPECT_EQ(f.drop(f.b, d, f.a), std::nullopt);
         return f.drop(f.b, d, f.a);
       },
       R::kReplayedCounter},
      {"TamperedTransport",
       [](CoreDrops& f) {
         Packet d = f.transport();
         d[kTransportHeaderSize + 3] ^= 1;
         return f.drop(f.b, d, f.a);
       },
       R::kDecryptionFailed},
      {"CounterBeyondRejectAfterMessages",
       [](CoreDrops& f) {
         Packet d = f.transport();
         StoreLE64(&d[kTransportCounterOff], kRejectAfterMessages);
         return f.drop(f.b, d, f.a);
       },
       R::kInvalidCounter},
      {"SessionPastRejectAfterTime",
       [](CoreDrops& f) {
         Packet d = f.transport();
         f.clock->Advance(kRejectAfterTime + 1s);
         return f.drop(f.b, d, f.a);
       },
       R::kSessionExpired},
      {"SourceOutsideAllowedIps",
       [](CoreDrops& f) {
         f.a.core->AddAllowedIp(f.a.peer, IpPrefix{V4(10, 9, 9, 9), 32});
         f.send(f.a, Ipv4Packet(V4(10, 9, 9, 8), f.b.ip, 10));
         return f.drop(f.b, f.a.sink.TakeNet().at(0), f.a);
       },
       R::kDisallowedSource},
      {"IpLengthBeyondThePacket",
       [](CoreDrops& f) {
         Packet p = Ipv4Packet(f.a.ip, f.b.ip, 20);
         p[2] = 0x04;  // claims 1024 bytes
         f.send(f.a, p);
         return f.drop(f.b, f.a.sink.TakeNet().at(0), f.a);
       },
       R::kInvalidPacket},
      {"DataIsTaken", [](CoreDrops& f) { return f.drop(f.b, f.transport(), f.a); }, std::nullopt},
      {"KeepaliveIsTaken",
       [](CoreDrops& f) {
         f.b.core->SendKeepalive(f.b.peer, f.scratch);
         return f.drop(f.a, f.b.sink.TakeNet().at(0), f.b);
       },
       std::nullopt},
  };
}

TEST_P(CoreDrops, GivesTheReason) {
  handshake();
  pump();
  EXPECT_EQ(GetParam().run(*this), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, CoreDrops, ::testing::ValuesIn(CoreDrops::Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets from the packet device that cannot go anywhere.
TEST_F(CorePair, PacketsThatCannotBeSentGiveTheirReason) {
  auto packet = [&](const Packet& p) {
    std::vector<std::uint8_t> buf(a.core->BufferSize());
    std::copy(p.begin(), p.end(), buf.begin() + kTransportHeaderSize);
    return a.core->HandlePacket(buf, p.size());
  };
  EXPECT_EQ(packet(Ipv4Packet(a.ip, V4(192, 0, 2, 1), 10)), DropReason::kNoPeerForDestination);
  EXPECT_EQ(packet(Packet(30, 0x11)), DropReason::kInvalidPacket);  // IP version 1
  // Waiting for a session: the queue holds StagedQueue::kCapacity packets,
  // the next one pushes the oldest out.
  for (std::size_t i = 0; i < StagedQueue::kCapacity; ++i)
    ASSERT_EQ(packet(Ipv4Packet(a.ip, b.ip, 8)), std::nullopt) << i;
  EXPECT_EQ(packet(Ipv4Packet(a.ip, b.ip, 8)), DropReason::kQueueFull);
  // The handshake completes and the queue drains.
  pump();
  EXPECT_EQ(b.sink.TakeTun().size(), StagedQueue::kCapacity);
  EXPECT_EQ(packet(Ipv4Packet(a.ip, b.ip, 8)), std::nullopt);
}

// The handshake and session events each side reports.
TEST_F(CorePair, HandshakeEventsOfBothSides) {
  using K = PeerEventKind;
  using C = HandshakeCause;
  handshake();
  pump();
  EXPECT_EQ(a.sink.TakeEvents(), (std::vector<PeerEvent>{{K::kHandshakeSent, C::kNoSession},
                                                         {K::kHandshakeComplete, C::kNoSession}}));
  EXPECT_EQ(b.sink.TakeEvents(), (std::vector<PeerEvent>{{K::kHandshakeAnswered}}));

  // Past REKEY_AFTER_TIME the next packet starts a routine renewal.
  clock->Advance(kRekeyAfterTime + 1s);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  pump();
  EXPECT_EQ(a.sink.TakeEvents(), (std::vector<PeerEvent>{{K::kHandshakeSent, C::kRekey},
                                                         {K::kHandshakeComplete, C::kRekey}}));
  b.sink.TakeEvents();

  // Data that gets no answer: a new handshake, for an unresponsive peer.
  b.sink.TakeTun();
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  a.sink.TakeNet();  // lost
  clock->Advance(kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax);
  a.core->Tick(scratch);
  EXPECT_EQ(a.sink.TakeEvents(), (std::vector<PeerEvent>{{K::kHandshakeSent, C::kUnresponsive}}));
  a.sink.TakeNet();

  // Moved to another endpoint.
  clock->Advance(1s);
  a.core->SetEndpoint(a.peer, std::make_shared<UdpEndpoint>(AddrPort{V4(127, 0, 0, 9), 9}),
                      scratch);
  EXPECT_EQ(a.sink.TakeEvents(),
            (std::vector<PeerEvent>{{K::kHandshakeSent, C::kEndpointChanged}}));
}

TEST_F(CorePair, RetriesThenGivingUpAreReported) {
  using K = PeerEventKind;
  using C = HandshakeCause;
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  for (int i = 0; i < 40; ++i) {
    clock->Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    a.core->Tick(scratch);
  }
  std::vector<PeerEvent> want = {{K::kHandshakeSent, C::kNoSession}};
  for (int i = 1; i <= kMaxTimerHandshakes; ++i)
    want.push_back({K::kHandshakeRetry, C::kNoSession, i});
  want.push_back({K::kHandshakeGaveUp, C::kNoSession, kMaxTimerHandshakes, 2});
  EXPECT_EQ(a.sink.TakeEvents(), want);

  // 3 x REJECT_AFTER_TIME later the keys go; there were none to forget.
  clock->Advance(3 * kRejectAfterTime);
  a.core->Tick(scratch);
  EXPECT_TRUE(a.sink.TakeEvents().empty());
}

TEST_F(CorePair, ExpiredSessionAndZeroedKeysAreReported) {
  using K = PeerEventKind;
  using C = HandshakeCause;
  handshake();
  pump();
  a.sink.TakeEvents();
  // b never sends, so its session is never renewed; after REJECT_AFTER_TIME
  // its data waits for a new handshake.
  b.sink.TakeEvents();
  clock->Advance(kRejectAfterTime + 1s);
  send(b, Ipv4Packet(b.ip, a.ip, 8));
  EXPECT_EQ(b.sink.TakeEvents(), (std::vector<PeerEvent>{{K::kHandshakeSent, C::kSessionExpired}}));
  b.sink.TakeNet();
  // Nobody answers; after 3 x REJECT_AFTER_TIME every key is forgotten.
  a.core->SetPersistentKeepalive(a.peer, 0s, scratch);
  clock->Advance(3 * kRejectAfterTime);
  a.core->Tick(scratch);
  auto events = a.sink.TakeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), PeerEvent{K::kKeysZeroed}), events.end());
}

TEST_F(CorePair, CookieReceivedIsReported) {
  b.core->ForceUnderLoad(true);
  send(a, Ipv4Packet(a.ip, b.ip, 8));
  deliver(b, a.sink.TakeNet().at(0), a);
  a.sink.TakeEvents();
  EXPECT_EQ(drop(a, b.sink.TakeNet().at(0), b), std::nullopt);
  EXPECT_EQ(a.sink.TakeEvents(), (std::vector<PeerEvent>{{PeerEventKind::kCookieReceived}}));
}

}  // namespace
}  // namespace dovrelinth::wireguard
