// The rate limit between the core's reports and the logger.
#include "wireguard/event_log.h"

#include <gtest/gtest.h>

#include "wireguard/udp_bind.h"

namespace dovrelinth::wireguard {
namespace {

using namespace std::chrono_literals;

// Tests EventLog, which sits between the core's drop and peer reports and a Logger. The first
// report of each kind goes out at once. Later reports inside that kind's window are counted and
// folded into one line with a suppressed count, which is emitted when Flush runs at or after
// NextFlush. Recorder keeps what the Logger receives, and ManualClock moves time by hand, so each
// test advances the clock and calls Flush itself. Flush(true) releases whatever is held back
// regardless of the deadline, and the window grows from kWindow toward kMaxWindow under a lasting
// flood.
struct Recorder {
  std::vector<DropReport> drops;
  std::vector<PeerReport> peers;
  Logger Make() {
    Logger l;
    l.dropped = [this](const DropReport& r) { drops.push_back(r); };
    l.peer = [this](const PeerReport& r) { peers.push_back(r); };
    return l;
  }
  // How many occurrences the lines stand for.
  std::uint64_t DropsCounted(DropReason reason) const {
    // Each line stands for itself plus its suppressed count, so a line with suppressed 998 counts
    // 999; summed per reason, this must equal the packets fed in.
    std::uint64_t n = 0;
    for (const auto& d : drops)
      if (d.reason == reason) n += 1 + d.suppressed;
    return n;
  }
};

// Every test sender has the same address and differs only by port, so expected reports compare
// equal when the port matches.
AddrPort Addr(std::uint16_t port) { return {*IpAddr::Parse("192.0.2.7"), port}; }

class EventLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Recorder rec;
  // Members initialize in declaration order, so log must follow rec and clock, whose Logger and
  // clock it takes.
  EventLog log{rec.Make(), clock};
  UdpEndpoint from{Addr(2408)};
};

TEST_F(EventLogTest, FirstDropGoesOutAtOnceWithItsSender) {
  log.Dropped(DropReason::kInvalidMac1, &from);
  log.Dropped(DropReason::kReplayedCounter, &from);  // another kind: its own limit
  // A null sender gives a report with a default-constructed AddrPort, as the expected {} shows.
  log.Dropped(DropReason::kNoPeerForDestination, nullptr);
  EXPECT_EQ(rec.drops, (std::vector<DropReport>{{DropReason::kInvalidMac1, Addr(2408), 0},
                                                {DropReason::kReplayedCounter, Addr(2408), 0},
                                                {DropReason::kNoPeerForDestination, {}, 0}}));
  EXPECT_EQ(log.NextFlush(), std::nullopt);  // nothing held back
}

TEST_F(EventLogTest, BurstOfAThousandBadPacketsGivesTwoLines) {
  int new_deadlines = 0;
  // Dropped yields true only when it sets a new flush deadline. The first call is emitted directly
  // and adds 0, the second is held and sets the deadline, and the other 998 only count.
  for (int i = 0; i < 1000; ++i) new_deadlines += log.Dropped(DropReason::kInvalidMac1, &from);
  ASSERT_EQ(rec.drops.size(), 1u);
  EXPECT_EQ(new_deadlines, 1);  // the first held back gives Flush its deadline
  ASSERT_TRUE(log.NextFlush());
  EXPECT_EQ(*log.NextFlush(), clock->Now() + EventLog::kWindow);
  // One second short of the deadline nothing may be emitted. At exactly Now + kWindow the held
  // line appears with suppressed 998: the 999 held drops minus the one the line itself stands for.
  clock->Advance(EventLog::kWindow - 1s);
  log.Flush();
  EXPECT_EQ(rec.drops.size(), 1u);
  clock->Advance(1s);
  log.Flush();
  ASSERT_EQ(rec.drops.size(), 2u);
  EXPECT_EQ(rec.drops[1], (DropReport{DropReason::kInvalidMac1, Addr(2408), 998}));
  EXPECT_EQ(log.NextFlush(), std::nullopt);
  // With nothing held back, Flush must not emit an empty line.
  log.Flush();
  EXPECT_EQ(rec.drops.size(), 2u);
}

TEST_F(EventLogTest, LastingFloodBacksOffAndCountsEveryPacket) {
  // One bad packet a second for three hours, the device flushing as often.
  const int seconds = 3 * 3600;
  // Each second's drop is flushed at once but only emits when its kind's window ends. The window
  // doubles from 30 s to 30 min in seven steps and then gives two lines an hour; the bounds 8 to
  // 16 leave slack for exact timing.
  for (int i = 0; i < seconds; ++i) {
    log.Dropped(DropReason::kDecryptionFailed, &from);
    log.Flush();
    clock->Advance(1s);
  }
  // The forced flush emits the remainder, so the counted total equals seconds exactly.
  log.Flush(true);
  EXPECT_EQ(rec.DropsCounted(DropReason::kDecryptionFailed), std::uint64_t(seconds));
  // 30 s doubling to 30 min: 1 + 7 lines to get there, then 2 an hour.
  EXPECT_LE(rec.drops.size(), 16u);
  EXPECT_GE(rec.drops.size(), 8u);
}

TEST_F(EventLogTest, QuietKindStartsAgainAtTheShortWindow) {
  // Bursts of 100 every 10 min keep the window grown. A silence of kMaxWindow then resets the
  // kind: the next drop goes out at once, and the one after it is held for the short kWindow
  // again.
  for (int i = 0; i < 5; ++i) {  // a flood that grows the window
    for (int j = 0; j < 100; ++j) log.Dropped(DropReason::kInvalidMac1, &from);
    clock->Advance(10min);
    log.Flush();
  }
  const std::size_t lines = rec.drops.size();
  clock->Advance(EventLog::kMaxWindow);
  log.Dropped(DropReason::kInvalidMac1, &from);
  ASSERT_EQ(rec.drops.size(), lines + 1);  // at once
  EXPECT_EQ(rec.drops.back().suppressed, 0u);
  log.Dropped(DropReason::kInvalidMac1, &from);
  EXPECT_EQ(*log.NextFlush(), clock->Now() + EventLog::kWindow);
}

TEST_F(EventLogTest, CloseFlushesWhatIsHeldBack) {
  for (int i = 0; i < 3; ++i) log.Dropped(DropReason::kUnknownReceiver, &from);
  // Before the deadline Flush adds nothing. Only the forced flush releases the two held drops, as
  // one line with suppressed 1.
  log.Flush();
  EXPECT_EQ(rec.drops.size(), 1u);
  log.Flush(true);
  ASSERT_EQ(rec.drops.size(), 2u);
  EXPECT_EQ(rec.drops[1].suppressed, 1u);
}

TEST_F(EventLogTest, PeerEventsAreLimitedPerKindAndCause) {
  using K = PeerEventKind;
  using C = HandshakeCause;
  // Peer events are limited per kind and cause, so kHandshakeSent with kNoSession and with kRekey
  // each pass at once.
  log.Peer({K::kHandshakeSent, C::kNoSession}, &from);
  log.Peer({K::kHandshakeSent, C::kRekey}, &from);  // another cause: its own limit
  // Retries come every 5 s. Try 1 passes at once, and tries 2 to 6 fall in the first window and
  // emit at t = 30 s as try 6 with 4 suppressed. The doubled window then holds tries 7 to 17 until
  // the forced flush, while kHandshakeGaveUp is its own kind and passes at once.
  for (int i = 1; i <= 17; ++i) {
    log.Peer({K::kHandshakeRetry, C::kNoSession, i}, &from);
    clock->Advance(5s);
    log.Flush();
  }
  log.Peer({K::kHandshakeGaveUp, C::kNoSession, 18, 3}, nullptr);
  log.Flush(true);
  EXPECT_EQ(rec.peers, (std::vector<PeerReport>{
                           {{K::kHandshakeSent, C::kNoSession}, Addr(2408), 0},
                           {{K::kHandshakeSent, C::kRekey}, Addr(2408), 0},
                           {{K::kHandshakeRetry, C::kNoSession, 1}, Addr(2408), 0},
                           // At the end of the 30 s window: tries 2 to 6.
                           {{K::kHandshakeRetry, C::kNoSession, 6}, Addr(2408), 4},
                           {{K::kHandshakeGaveUp, C::kNoSession, 18, 3}, {}, 0},
                           // Tries 7 to 17, held back by the doubled window.
                           {{K::kHandshakeRetry, C::kNoSession, 17}, Addr(2408), 10},
                       }));
}

// Looping over every reason below kCount makes a reason without text fail here; the exact strings
// pin the wording of DescribeDrop and DescribePeer.
TEST(EventLogText, EveryReasonHasWords) {
  for (int r = 0; r < int(DropReason::kCount); ++r)
    EXPECT_FALSE(DropReasonText(DropReason(r)).empty()) << r;
  EXPECT_EQ(DropReasonText(DropReason::kInvalidMac1), "invalid mac1");
  EXPECT_EQ(DescribeDrop({DropReason::kReplayedCounter, Addr(2408), 41}),
            "dropped packet from 192.0.2.7:2408: replayed counter (41 more since the last report)");
  EXPECT_EQ(DescribePeer(
                {{PeerEventKind::kHandshakeRetry, HandshakeCause::kNoSession, 3}, Addr(2408), 0}),
            "peer(192.0.2.7:2408) handshake did not complete after 5 seconds, retrying (try 3)");
}

}  // namespace
}  // namespace dovrelinth::wireguard
