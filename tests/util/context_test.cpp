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
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Context::kCanceled));
  EXPECT_EQ(fired.load(), 1);
  parent.Cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // Registering after the end runs at once.
  auto reg2 = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineFires) {
  Context c = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Err().Is(Context::kDeadlineExceeded));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
}

TEST(Context, ChildInheritsEarlierDeadline) {
  Context p = Context::WithTimeout(Context::Background(), 20ms);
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
  EXPECT_FALSE(Context::Background().Done());
}
