// The endpoint failover's decisions, driven with explicit times, and its
// runner's start and stop.
#include "warp/failover.h"

#include <future>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace dovrelinth::warp {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using T = FailoverClock::time_point;

const Strings kCandidates = {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
                             "162.159.192.1:500",  "162.159.192.1:4500", "162.159.192.1:1701"};

// Runs the walk from a dead path through rounds nobody answers; returns the
// endpoints moved to, and the pauses, in order.
struct Trace {
  Strings moves;
  std::vector<std::chrono::milliseconds> pauses;
};
// Each step records what one action asked for: the first is PathDead's, and each later one comes
// from Timer fired exactly at the walk's Deadline, so no real time passes. The loop stops before
// asking for a deadline after the last step, leaving the walk mid-round for the caller to inspect,
// and a missing deadline fails the test instead of dereferencing an empty optional.
Trace Silent(FailoverWalk& w, T start, int steps) {
  Trace t;
  FailoverAction a = w.PathDead(start);
  // The first reaction to a dead path must ask for a rebind as well as name the next endpoint.
  EXPECT_TRUE(a.rebind);
  for (int i = 0; i < steps; ++i) {
    if (!a.moveTo.empty()) t.moves.push_back(a.moveTo);
    if (a.silentRound) t.pauses.push_back(*a.silentRound);
    if (i + 1 == steps) break;
    auto d = w.Deadline();
    if (!d) {
      ADD_FAILURE() << "no deadline while walking";
      break;
    }
    a = w.Timer(*d);
  }
  return t;
}

// One parameter set: the endpoint in use when the path dies and the six moves expected in the
// first round.
struct OrderCase {
  const char* name;
  std::string current;
  Strings firstRound;
};

class FailoverOrder : public ::testing::TestWithParam<OrderCase> {};

// Six steps with six candidates make exactly one round: the five others in list order, skipping
// the current one wherever it sits, then the current one last, before any pause.
TEST_P(FailoverOrder, OthersInCandidateOrderThenTheDeadOne) {
  FailoverWalk w(kCandidates, GetParam().current);
  const Trace t = Silent(w, T{}, 6);
  EXPECT_EQ(t.moves, GetParam().firstRound);
}

// The cases put the dead endpoint first, in the middle and last in kCandidates; the name lambda
// gives each instance a readable suffix.
INSTANTIATE_TEST_SUITE_P(
    Walk, FailoverOrder,
    ::testing::Values(OrderCase{"First",
                                "162.159.192.1:2408",
                                {"162.159.193.1:2408", "162.159.195.1:2408", "162.159.192.1:500",
                                 "162.159.192.1:4500", "162.159.192.1:1701", "162.159.192.1:2408"}},
                      OrderCase{"Middle",
                                "162.159.192.1:500",
                                {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
                                 "162.159.192.1:4500", "162.159.192.1:1701", "162.159.192.1:500"}},
                      OrderCase{"Last",
                                "162.159.192.1:1701",
                                {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
                                 "162.159.192.1:500", "162.159.192.1:4500", "162.159.192.1:1701"}}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST(FailoverWalk, SilentRoundsPauseLongerEachTimeUpToTheBound) {
  // The three durations act as the time per candidate, the first pause and the bound on pauses:
  // with 1s, 2s, 10s the expected pauses go 2s, 4s, 8s, then 16s is held to 10s twice.
  FailoverWalk w({"a:1", "b:1"}, "a:1", {1s, 2s, 10s});
  // Per round: b, a, then the pause.
  const Trace t = Silent(w, T{}, 3 * 5);
  EXPECT_EQ(t.pauses, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 10s, 10s}));
  EXPECT_EQ(t.moves,
            (Strings{"b:1", "a:1", "b:1", "a:1", "b:1", "a:1", "b:1", "a:1", "b:1", "a:1"}));
  // The walk does not end on its own, however many silent rounds pass.
  EXPECT_TRUE(w.Walking());
  EXPECT_TRUE(w.Down());
}

TEST(FailoverWalk, FirstAnswerEndsTheWalk) {
  FailoverWalk w(kCandidates, kCandidates[0]);
  const T t0{};
  // PathDead marks the tunnel down and moves straight to the next candidate without waiting.
  FailoverAction dead = w.PathDead(t0);
  EXPECT_EQ(dead.tunnelUp, false);
  EXPECT_EQ(dead.moveTo, kCandidates[1]);
  EXPECT_TRUE(w.Down());
  // Firing the timer at its own deadline advances to the following candidate.
  FailoverAction next = w.Timer(*w.Deadline());
  EXPECT_EQ(next.moveTo, kCandidates[2]);
  EXPECT_FALSE(next.tunnelUp);  // still down, no news

  // A late answer from the one left behind does not count: the peer points
  // elsewhere now.
  EXPECT_FALSE(w.HandshakeComplete(kCandidates[1], t0 + 6s).any());
  EXPECT_TRUE(w.Walking());

  // Only an answer from the endpoint currently pointed at counts; it reports the whole move, from
  // the endpoint that died to the one that answered, and clears the deadline.
  FailoverAction ok = w.HandshakeComplete(kCandidates[2], t0 + 7s);
  EXPECT_EQ(ok.movedFrom, kCandidates[0]);
  EXPECT_EQ(ok.movedTo, kCandidates[2]);
  EXPECT_EQ(ok.tunnelUp, true);
  EXPECT_TRUE(ok.moveTo.empty());
  EXPECT_FALSE(w.Walking());
  EXPECT_FALSE(w.Down());
  EXPECT_FALSE(w.Deadline());
  EXPECT_EQ(w.Current(), kCandidates[2]);

  // Routine renewals change nothing; the next dead path starts from here.
  EXPECT_FALSE(w.HandshakeComplete(kCandidates[2], t0 + 130s).any());
  // The next walk starts from the new current endpoint, so the first other one in list order is
  // kCandidates[0].
  EXPECT_EQ(w.PathDead(t0 + 200s).moveTo, kCandidates[0]);
}

TEST(FailoverWalk, ADeadPathWhileWalkingChangesNothing) {
  FailoverWalk w(kCandidates, kCandidates[0]);
  (void)w.PathDead(T{});
  const auto deadline = w.Deadline();
  // A second PathDead during a walk neither restarts it nor moves its deadline.
  EXPECT_FALSE(w.PathDead(T{} + 1s).any());
  EXPECT_EQ(w.Deadline(), deadline);
  EXPECT_FALSE(w.Timer(*deadline - 1ms).any());  // not yet
}

TEST(FailoverWalk, TheDeadOneAnsweringDuringThePauseComesBack) {
  FailoverWalk w({"a:1", "b:1"}, "a:1", {1s, 5s, 30s});
  const Trace t = Silent(w, T{}, 3);  // b, a, pause
  ASSERT_EQ(t.pauses.size(), 1u);
  // At 3s the walk is in its pause after b and a went unanswered; an answer from a, where the peer
  // now points, ends it and reports a move from a to itself.
  FailoverAction back = w.HandshakeComplete("a:1", T{} + 3s);
  EXPECT_EQ(back.movedFrom, "a:1");
  EXPECT_EQ(back.movedTo, "a:1");
  EXPECT_EQ(back.tunnelUp, true);
  EXPECT_FALSE(w.Walking());
}

TEST(FailoverWalk, OneCandidateIsRetriedAlone) {
  // With only the dead endpoint in the list, each round is that one endpoint again before the
  // pause.
  FailoverWalk w({"a:1"}, "a:1", {1s, 1s, 1s});
  const Trace t = Silent(w, T{}, 3);
  // Three actions give two moves back to a:1 and one pause.
  EXPECT_EQ(t.moves, (Strings{"a:1", "a:1"}));
  EXPECT_EQ(t.pauses.size(), 1u);
}

// The runner: what act sees, from the walk's thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FailoverAction> acts;
  // The act callback runs on the walk's thread, so each action is appended under mu and all
  // waiters are woken.
  Failover::Act Make() {
    return [this](const FailoverAction& a) {
      std::lock_guard lk(mu);
      acts.push_back(a);
      cv.notify_all();
    };
  }
  // Waits up to 20s for at least n actions and returns false on timeout, so a stuck runner fails
  // the test instead of hanging it.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return acts.size() >= n; });
  }
};

TEST(Failover, WalksOnItsOwnAndStopsAtTheFirstAnswer) {
  runtime::Runtime rt;
  Recorder rec;
  Failover f(rt, rec.Make());
  f.PathDead();  // before Start: ignored
  // A short time per candidate, then a long pause with the peer back on a.
  f.Start(FailoverWalk({"a:1", "b:1"}, "a:1", {10ms, 1h, 1h}));
  // Only this PathDead, after Start, begins the walk; the one before Start adds no action, as the
  // final count of four shows.
  f.PathDead();
  ASSERT_TRUE(rec.WaitFor(3));  // b, a, the pause
  // With 10ms per candidate, b and a pass quickly; the hour-long pause then holds the walk still,
  // so the fourth action can only come from this answer.
  f.HandshakeComplete("a:1");
  ASSERT_TRUE(rec.WaitFor(4));
  f.Close();
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.acts.size(), 4u);
  EXPECT_TRUE(rec.acts[0].rebind);
  EXPECT_EQ(rec.acts[0].moveTo, "b:1");
  EXPECT_EQ(rec.acts[0].tunnelUp, false);
  EXPECT_EQ(rec.acts[1].moveTo, "a:1");
  // The pause is reported in milliseconds, here the whole first pause of one hour.
  EXPECT_EQ(rec.acts[2].silentRound, std::chrono::milliseconds(1h));
  EXPECT_EQ(rec.acts[3].movedFrom, "a:1");
  EXPECT_EQ(rec.acts[3].movedTo, "a:1");
  EXPECT_EQ(rec.acts[3].tunnelUp, true);
}

TEST(Failover, CloseEndsAWalkAtOnce) {
  runtime::Runtime rt;
  Recorder rec;
  auto f = std::make_unique<Failover>(rt, rec.Make());
  // Each candidate would be given an hour.
  f->Start(FailoverWalk({"a:1", "b:1"}, "a:1", {1h, 1h, 1h}));
  f->PathDead();
  ASSERT_TRUE(rec.WaitFor(1));
  // Close runs on another thread so the 10s wait can show it returns without waiting out the
  // hour-long candidate time; the second call must also return.
  auto closed = std::async(std::launch::async, [&] {
    f->Close();
    f->Close();  // harmless
  });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  f->HandshakeComplete("b:1");  // after Close: nobody acts
  // Destroying the runner before reading acts means no later action can arrive; only the first
  // one, the move to b, was recorded.
  f.reset();
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.acts.size(), 1u);
}

}  // namespace
}  // namespace dovrelinth::warp
