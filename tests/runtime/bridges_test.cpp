// The bridges between blocking code and the runtime's coroutines: Offload
// (a coroutine awaits blocking work) and BlockOn (blocking code awaits a
// coroutine), and how cancellation crosses each of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/await.h"
#include "runtime/runtime.h"
#include "gate.h"
#include "runtime/tasks.h"

namespace {

using namespace std::chrono_literals;
using dovrelinth::runtime::BlockOn;
using dovrelinth::runtime::Offload;
using dovrelinth::runtime::Runtime;
using dovrelinth::runtime::TaskGroup;
namespace asio = dovrelinth::asio;
using Clock = std::chrono::steady_clock;

using Latch = dovrelinth::runtime::testing::Gate;

// A runtime that gave up on an offloaded job (Stop's bound passed) is
// destroyed; the job ends afterwards and must not touch the gone I/O pool.
TEST(Offload, JobThatOutlivesItsRuntimeEndsHarmlessly) {
  auto latch = std::make_shared<Latch>();
  auto jobEnded = std::make_shared<std::promise<void>>();
  {
    auto rt = std::make_unique<Runtime>(Runtime::Options{2, {}});
    {
      TaskGroup group(rt->Io().get_executor());
      ASSERT_TRUE(group.Spawn([](Runtime& rt, auto latch, auto jobEnded) -> asio::awaitable<void> {
        co_await Offload(rt.Blocking(), [latch, jobEnded] {
          latch->Wait();
          // Lets the test know the job is about to hand its result back.
          jobEnded->set_value();
        });
      }(*rt, latch, jobEnded)));
      latch->AwaitEntered();
      EXPECT_FALSE(group.Close(20ms).Ended());
    }
    EXPECT_FALSE(rt->Stop(20ms));
    rt.reset();
  }
  latch->Open();
  ASSERT_EQ(jobEnded->get_future().wait_for(5s), std::future_status::ready);
  // The hand-back follows the job's end on its thread; give it time to run
  // (a post into the destroyed pool would crash here, or under ASan fail).
  std::this_thread::sleep_for(300ms);
}

// Blocking work that waits for its stop (at most `bound`) and tells whether
// it saw one.
bool WaitForStop(std::stop_token stop, std::chrono::milliseconds bound) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, bound, [] { return false; });
  return stop.stop_requested();
}

// Closing the task group reaches the blocking work through its token; the
// coroutine resumes with what the work returned.
TEST(Offload, CancellingTheAwaitingTaskStopsTheJob) {
  Runtime rt;
  TaskGroup group(rt.Io().get_executor());
  std::promise<bool> sawStop;
  std::atomic<bool> started{false};
  ASSERT_TRUE(group.Spawn([](Runtime& rt, auto& started, auto& sawStop) -> asio::awaitable<void> {
    const bool saw = co_await Offload(rt.Blocking(), [&](std::stop_token stop) {
      started = true;
      return WaitForStop(stop, 20s);
    });
    sawStop.set_value(saw);
  }(rt, started, sawStop)));
  while (!started) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  EXPECT_TRUE(group.Close(10s).Ended());
  EXPECT_LT(Clock::now() - start, 5s);
  auto f = sawStop.get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A time limit in the usual form (the work against a timer): the timer wins
// and the work, cancelled as the losing branch, stops at once.
TEST(Offload, LosingATimeLimitRaceStopsTheJob) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt;
  TaskGroup group(rt.Io().get_executor());
  struct Seen {
    std::size_t winner = 99;
    std::atomic<bool> jobSawStop{false};
    Clock::duration took{};
  };
  Seen seen;
  std::promise<void> done;
  ASSERT_TRUE(group.Spawn([](Runtime& rt, Seen& seen, auto& done) -> asio::awaitable<void> {
    const auto start = Clock::now();
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    // Named operands: GCC 12 mishandles temporaries inside co_await.
    auto job = Offload(rt.Blocking(),
                       [&seen](std::stop_token stop) { seen.jobSawStop = WaitForStop(stop, 10s); });
    auto timeUp = limit.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(job) || std::move(timeUp));
    seen.winner = r.index();
    seen.took = Clock::now() - start;
    done.set_value();
  }(rt, seen, done)));
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.winner, 1u);
  EXPECT_TRUE(seen.jobSawStop);
  EXPECT_LT(seen.took, 5s) << "the job ran to its own bound";
  EXPECT_TRUE(group.Close(5s).Ended());
}

asio::awaitable<int> Answer() {
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return 42;
}

asio::awaitable<void> Fails() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

// Waits an hour unless cancelled; gives the wait's error code.
asio::awaitable<boost::system::error_code> LongWait() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

TEST(BlockOn, GivesTheValueOrTheException) {
  Runtime rt;
  EXPECT_EQ(BlockOn(rt.Io().get_executor(), {}, Answer()), 42);
  try {
    BlockOn(rt.Io().get_executor(), {}, Fails());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// A stop from another thread ends the coroutine's wait with operation_aborted,
// whether the coroutine takes the code or lets the exception out; a stop
// before the call cancels at once.
TEST(BlockOn, StopCancelsTheAwaitedCoroutine) {
  Runtime rt;
  const auto ex = rt.Io().get_executor();
  {
    std::stop_source src;
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      src.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_EQ(BlockOn(ex, src.get_token(), LongWait()), asio::error::operation_aborted);
    EXPECT_LT(Clock::now() - start, 5s);
    stopper.join();
  }
  {
    std::stop_source src;
    src.request_stop();
    auto lets = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    };
    try {
      BlockOn(ex, src.get_token(), lets());
      ADD_FAILURE() << "the wait was not cancelled";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

// The runtime goes away under a waiting caller: the wait ends, aborted.
TEST(BlockOn, DestroyedRuntimeEndsTheWait) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, {}});
  std::promise<std::string> outcome;
  std::promise<void> waiting;
  auto signalThenWait =
      [](std::promise<void>& started) -> asio::awaitable<boost::system::error_code> {
    started.set_value();
    co_return co_await LongWait();
  };
  std::thread waiter([&, ex = rt->Io().get_executor()] {
    try {
      BlockOn(ex, {}, signalThenWait(waiting));
      outcome.set_value("returned");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  // Only once the wait runs on the runtime: the waiter must not reach for
  // an executor whose context is already gone.
  waiting.get_future().wait();
  rt.reset();
  auto f = outcome.get_future();
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(f.get(), "aborted");
}

}  // namespace
