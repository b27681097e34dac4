/*
 * Tests the runtime's I/O thread count, its task groups and its blocking pool, all driven from the
 * test thread. Each test spawns coroutines into a TaskGroup bound to the runtime's io_context and
 * gets results back through std::promise or atomics. Waits on futures have timeouts, so a hang
 * fails the test instead of blocking it. Blocking jobs are held at a Gate until the test opens it,
 * which lets a test observe close bounds, stuck counts and pool growth. Every group a test makes
 * is finally closed, and the test checks that this close ended.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gate.h"
#include "runtime/tasks.h"

namespace {

using namespace std::chrono_literals;
using dovrelinth::runtime::BlockingPool;
using dovrelinth::runtime::CloseResult;
using dovrelinth::runtime::Offload;
using dovrelinth::runtime::Runtime;
using dovrelinth::runtime::TaskGroup;
namespace asio = dovrelinth::asio;
using Clock = std::chrono::steady_clock;

using Gate = dovrelinth::runtime::testing::Gate;

TEST(Runtime, PoolIsSizedToTheMachineWithinBounds) {
  const int n = dovrelinth::runtime::DefaultIoThreads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 4);
  // On a machine with 8 hardware threads the limit is 8 / 2 = 4; with 2 hardware threads it is
  // max(1, 1) = 1. If hardware_concurrency() returns 0, max() still allows the lower bound of 1.
  EXPECT_LE(n, std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2));
  // An explicit count of 3 replaces the machine-based default. The test thread is not one of these
  // threads, so OnIoThread() is false here.
  Runtime rt(Runtime::Options{3, {}});
  EXPECT_EQ(rt.IoThreads(), 3);
  EXPECT_FALSE(rt.OnIoThread());
}

// The two ways a task meets its cancellation: an error code (as_tuple) and
// an exception; both end at once, and the close sees no task left.
TEST(TaskGroup, CancelEndsAWaitPromptlyWithOperationAborted) {
  Runtime rt;
  TaskGroup group(rt.Io().get_executor());
  std::promise<boost::system::error_code> byCode;
  std::promise<boost::system::error_code> byThrow;
  // Each coroutine counts itself after creating its timer, just before it suspends. The test waits
  // for 2 so that the close cancels two waits already in progress, not tasks that have not reached
  // their wait yet.
  std::atomic<int> waiting{0};
  // (Coroutine lambdas take what they use as parameters: the closure object
  // is gone once the task has started.)
  ASSERT_TRUE(group.Spawn([](auto& out, auto& waiting) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    ++waiting;
    // as_tuple delivers the cancellation as a value in ec instead of as an exception. This is the
    // error-code path of the two.
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    out.set_value(ec);
  }(byCode, waiting)));
  ASSERT_TRUE(group.Spawn([](auto& out, auto& waiting) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    ++waiting;
    try {
      co_await t.async_wait(asio::use_awaitable);
      out.set_value({});
    } catch (const boost::system::system_error& e) {
      out.set_value(e.code());
      // Rethrowing ends the task with the exception. The close still counts it as ended, as the
      // check on r.Ended() shows.
      throw;
    }
  }(byThrow, waiting)));
  while (waiting < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Running(), 2u);

  const auto start = Clock::now();
  // The bound is 5 s but the test expects under 2 s: cancellation must end both waits at once, not
  // by running out the bound.
  const CloseResult r = group.Close(5s);
  EXPECT_TRUE(r.Ended());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(byCode.get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(byThrow.get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(group.Running(), 0u);
  // A closed group starts nothing more.
  EXPECT_FALSE(group.Spawn([]() -> asio::awaitable<void> { co_return; }()));
}

// A task that cannot see its cancellation (blocking work in progress) holds
// the close only until the bound, which reports it.
TEST(TaskGroup, CloseWithAStuckTaskReturnsAtItsBoundReportingIt) {
  Runtime rt;
  TaskGroup group(rt.Io().get_executor());
  Gate gate;
  std::atomic<bool> started{false};
  std::promise<void> finished;
  ASSERT_TRUE(group.Spawn(
      [](Runtime& rt, Gate& gate, auto& started, auto& finished) -> asio::awaitable<void> {
        // The job runs on a pool thread that cannot see the group's cancellation. The coroutine
        // therefore stays suspended inside Offload until the gate opens.
        co_await Offload(rt.Blocking(), [&] {
          started = true;
          gate.Wait();
        });
        finished.set_value();
      }(rt, gate, started, finished)));
  while (!started) std::this_thread::sleep_for(1ms);

  const auto start = Clock::now();
  // With 200 ms as the bound, Close returns after at least that long, and it reports the one task
  // still inside Offload as stuck.
  const CloseResult r = group.Close(200ms);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.Ended());
  EXPECT_EQ(r.stuck, 1u);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);

  // Opening the gate lets the job return. The finished promise then shows that the coroutine
  // resumed after Offload even though the earlier close had cancelled it. A second Close then
  // ends.
  gate.Open();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(group.Close(5s).Ended());
}

TEST(TaskGroup, AsyncCloseFromACoroutineAwaitsTheEnd) {
  Runtime rt;
  TaskGroup workers(rt.Io().get_executor());
  // The closing coroutine lives in its own group, so closing workers does not cancel the coroutine
  // that is awaiting that close.
  TaskGroup closer(rt.Io().get_executor());
  std::atomic<bool> cleanedUp{false};
  ASSERT_TRUE(workers.Spawn([](auto& cleanedUp) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // Clean-up after the cancellation may await too (without throwing).
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    cleanedUp = true;
  }(cleanedUp)));
  std::promise<CloseResult> result;
  ASSERT_TRUE(closer.Spawn([](TaskGroup& workers, auto& result) -> asio::awaitable<void> {
    // AsyncClose suspends the caller instead of blocking an I/O thread. The CloseResult arrives
    // once the workers have ended or 5 s have passed.
    result.set_value(co_await workers.AsyncClose(5s));
  }(workers, result)));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().Ended());
  // cleanedUp is set only after the 20 ms clean-up wait. So it being true here shows that
  // AsyncClose waited for the whole task, not just for its cancellation.
  EXPECT_TRUE(cleanedUp);
  EXPECT_TRUE(closer.Close(5s).Ended());
}

// inJobIo starts out true, so a job that never ran leaves it true and fails EXPECT_FALSE. The
// other flags start false for the same reason.
struct Seen {
  bool before = false, inJobIo = true, inJobPool = false, after = false;
  int value = 0;
  std::string error;
};

asio::awaitable<void> ObserveOffload(Runtime& rt, std::promise<Seen>& seen) {
  Seen s;
  s.before = rt.OnIoThread();
  // Offload hands back the job's return value, so 42 crosses from the pool thread to the coroutine
  // through co_await.
  s.value = co_await Offload(rt.Blocking(), [&] {
    s.inJobIo = rt.OnIoThread();
    s.inJobPool = rt.Blocking().OnPoolThread();
    return 42;
  });
  s.after = rt.OnIoThread();
  try {
    // An exception thrown by the job on the pool thread comes out again at this co_await in the
    // coroutine.
    co_await Offload(rt.Blocking(), [] { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error& e) {
    s.error = e.what();
  }
  seen.set_value(s);
}

TEST(Offload, RunsOffTheIoThreadsAndResumesOnThem) {
  std::promise<Seen> seen;
  Runtime rt;
  TaskGroup group(rt.Io().get_executor());
  ASSERT_TRUE(group.Spawn(ObserveOffload(rt, seen)));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Seen s = f.get();
  EXPECT_TRUE(s.before);
  EXPECT_FALSE(s.inJobIo);
  EXPECT_TRUE(s.inJobPool);
  EXPECT_TRUE(s.after);
  EXPECT_EQ(s.value, 42);
  EXPECT_EQ(s.error, "boom");
  EXPECT_TRUE(group.Close(5s).Ended());
}

// A long job never holds up a short one, and idle threads go away.
TEST(BlockingPool, GrowsForConcurrentWorkAndShrinksWhenIdle) {
  // Options{8, 50ms}: the pool may grow to 8 threads, and an idle thread leaves after 50 ms, as
  // the shrink check below bears out.
  BlockingPool pool(BlockingPool::Options{8, 50ms});
  Gate gate;
  std::promise<void> shortDone;
  ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(pool.Post([&] { shortDone.set_value(); }));
  EXPECT_EQ(shortDone.get_future().wait_for(5s), std::future_status::ready);
  // There are exactly two threads: one held at the gate, and one started for the short job instead
  // of queueing it behind the first.
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  // The test polls for up to 5 s for both idle threads to leave after their 50 ms idle time.
  const auto until = Clock::now() + 5s;
  while (pool.Threads() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_TRUE(pool.Close(1s));
  // Once Close has succeeded, Post refuses new work and returns false.
  EXPECT_FALSE(pool.Post([] {}));
}

TEST(BlockingPool, QueuesBeyondItsLimitAndCloseWaitsForTheQueue) {
  // With a limit of 1 thread, the five 5 ms jobs queue behind one another. Close must run the
  // whole queue, so ran reaches 5 before Close returns true.
  BlockingPool pool(BlockingPool::Options{1, 1s});
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(5ms);
      ++ran;
    }));
  EXPECT_LE(pool.Threads(), 1u);
  EXPECT_TRUE(pool.Close(5s));
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
