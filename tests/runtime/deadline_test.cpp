#include "runtime/deadline.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using dovrelinth::runtime::Deadline;
using dovrelinth::runtime::Runtime;
using dovrelinth::runtime::SleepFor;
using Clock = std::chrono::steady_clock;

// Blocks the way blocking work does: until the token stops, or 10 s.
Clock::duration WaitForStop(const std::stop_token& token) {
  const auto start = Clock::now();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, token, 10s, [] { return false; });
  return Clock::now() - start;
}

TEST(Deadline, TheTimeStopsItAndSaysSo) {
  Runtime rt;
  Deadline d(rt.Io(), std::stop_token{}, 50ms);
  EXPECT_FALSE(d.Stopped());
  EXPECT_FALSE(d.Err());
  const auto waited = WaitForStop(d.Token());
  EXPECT_GE(waited, 40ms);
  EXPECT_LT(waited, 5s);
  // A waiter woken by the stop already reads why.
  EXPECT_TRUE(d.TimedOut());
  EXPECT_TRUE(d.Err().Is(dovrelinth::util::kDeadlineExceeded)) << d.Err();
  EXPECT_EQ(d.Err().Message(), "context deadline exceeded");
}

// The parent's stop, an explicit Stop and a parent stopped before the
// deadline was made: each a cancellation, at once, never a time-out.
TEST(Deadline, AStopBeforeTheTimeIsACancellation) {
  Runtime rt;
  struct Case {
    const char* name;
    bool stopParentBefore;
    bool stopParentAfter;
    bool stopDirectly;
  };
  const Case cases[] = {
      {"parent stops later", false, true, false},
      {"parent stopped already", true, false, false},
      {"Stop()", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source parent;
    if (c.stopParentBefore) parent.request_stop();
    Deadline d(rt.Io(), parent.get_token(), 10min);
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      if (c.stopParentAfter) parent.request_stop();
      if (c.stopDirectly) d.Stop();
    });
    const auto waited = WaitForStop(d.Token());
    EXPECT_LT(waited, 5s);
    stopper.join();
    EXPECT_TRUE(d.Stopped());
    EXPECT_FALSE(d.TimedOut());
    EXPECT_TRUE(d.Err().Is(dovrelinth::util::kCanceled)) << d.Err();
    EXPECT_EQ(d.Err().Message(), "context canceled");
  }
}

// A deadline left before its time disarms its timer and lets go of the
// parent: a later stop of the parent reaches nothing, and the token handed
// out keeps its state.
TEST(Deadline, EndingEarlyLeavesParentAndTimerBehind) {
  Runtime rt;
  std::stop_source parent;
  std::stop_token token;
  {
    Deadline d(rt.Io(), parent.get_token(), 30ms);
    token = d.Token();
  }
  parent.request_stop();
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(token.stop_requested());
}

TEST(Deadline, ATimeAlreadyPassedStopsAtOnce) {
  Runtime rt;
  Deadline d(rt.Io(), std::stop_token{}, Clock::now() - 1s);
  EXPECT_LT(WaitForStop(d.Token()), 5s);
  EXPECT_TRUE(d.TimedOut());
}

TEST(SleepFor, EndsWithTheTimeOrTheStop) {
  std::stop_source src;
  EXPECT_FALSE(SleepFor(src.get_token(), 20ms));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(SleepFor(src.get_token(), 10min));
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
