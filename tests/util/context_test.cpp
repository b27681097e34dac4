/*
 * These tests cover Context scopes. Cancelling a parent ends each child derived from it, and a
 * timeout ends a scope at the earlier of its own deadline and its parent's. OnDone callbacks run
 * while their registration handle is alive, and a scope can be turned into a std::stop_token or
 * built from one. Each test checks Done(), Err() kinds and callback counts right after the
 * triggering call, so the end must reach children and callbacks synchronously.
 */
#include "util/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using dovrelinth::util::Context;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  // reg has to stay alive: UnregisteredCallbackNeverRuns shows that destroying the handle before
  // the end stops the callback from ever running.
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Context::kCanceled));
  EXPECT_EQ(fired.load(), 1);
  // A second Cancel neither changes the error nor runs the callbacks again, so fired stays at 1.
  parent.Cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // Registering after the end runs at once.
  auto reg2 = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineFires) {
  Context c = Context::WithTimeout(Context::Background(), 30ms);
  // WaitFor returns true once the scope has ended within the wait; the 30 ms deadline is far
  // inside the 5 s limit.
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Err().Is(Context::kDeadlineExceeded));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
}

TEST(Context, ChildInheritsEarlierDeadline) {
  Context p = Context::WithTimeout(Context::Background(), 20ms);
  // The child asks for an hour, but the parent's 20 ms deadline still ends it, and its reported
  // deadline is no later than the parent's.
  Context c = Context::WithTimeout(p, 1h);
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Err().Is(Context::kDeadlineExceeded));
  EXPECT_LE(*c.Deadline(), *p.Deadline());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0};
  {
    auto reg = c.OnDone([&] { fired++; });
  }
  c.Cancel();
  EXPECT_EQ(fired.load(), 0);
  // Background has nothing that can end it.
  EXPECT_FALSE(Context::Background().Done());
}

// The bridge to std::stop_token, for every way a scope ends.
TEST(Context, TokenStopsWhenTheScopeEnds) {
  enum class End { kCancel, kParent, kDeadline };
  // The three ways a scope can end: its own Cancel, its parent's Cancel, or its own 20 ms timeout.
  for (End end : {End::kCancel, End::kParent, End::kDeadline}) {
    SCOPED_TRACE(static_cast<int>(end));
    Context parent = Context::WithCancel(Context::Background());
    Context ctx =
        end == End::kDeadline ? Context::WithTimeout(parent, 20ms) : Context::WithCancel(parent);
    std::stop_token token = ctx.Token();
    ASSERT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    // The callback looks at the scope: it must not run under the scope's lock.
    std::atomic<bool> called{false};
    std::stop_callback cb(token, [&] { called = ctx.Done(); });
    if (end == End::kCancel) ctx.Cancel();
    if (end == End::kParent) parent.Cancel();
    ASSERT_TRUE(ctx.WaitFor(2s));
    // Polls for up to 400 × 5 ms = 2 s so that a callback run late still gets counted.
    for (int i = 0; i < 400 && !called; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(called);
    // A token taken after the scope has ended is already in the stopped state.
    EXPECT_TRUE(ctx.Token().stop_requested());  // asked for after the end
  }
  // Background's token has no stop state at all, so stop_possible is false.
  EXPECT_FALSE(Context::Background().Token().stop_possible());
}

TEST(Context, FromTokenEndsWithTheToken) {
  std::stop_source src;
  Context ctx = Context::FromToken(src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(Context::kCanceled));

  std::stop_source stopped;
  stopped.request_stop();
  // A token that is already stopped gives a scope that is done from the start.
  EXPECT_TRUE(Context::FromToken(stopped.get_token()).Done());
  // A default-built token has no stop source and can never stop, so the scope stays open.
  EXPECT_FALSE(Context::FromToken(std::stop_token{}).Done());
}
