// The end-of-session watch, driven through its console handler and its
// hidden window (Wine delivers neither a log off nor a shutdown by itself).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/end_notice.h"
#include "platform/windows/end_notice_windows.h"

namespace dovrelinth::platform {
namespace {

using namespace std::chrono_literals;

struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> fn() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mu);
    return count;
  }
};

HWND watchWindow() { return ::FindWindowW(kEndSessionWindowClass, kEndSessionWindowClass); }

LRESULT endSession(LPARAM why) { return ::SendMessageW(watchWindow(), WM_ENDSESSION, TRUE, why); }

struct NoticeCase {
  const char* name;
  std::function<LRESULT()> deliver;
  LRESULT answer;
};

// Each notice, delivered twice at once: one request, both held until
// Finished, then both answer.
TEST(WindowsEndWatch, NoticeRequestsOnceAndIsHeldUntilFinished) {
  const NoticeCase cases[] = {
      {"console close", [] { return LRESULT(EndSessionConsoleHandler(CTRL_CLOSE_EVENT)); }, TRUE},
      {"console log off", [] { return LRESULT(EndSessionConsoleHandler(CTRL_LOGOFF_EVENT)); },
       TRUE},
      {"console shutdown", [] { return LRESULT(EndSessionConsoleHandler(CTRL_SHUTDOWN_EVENT)); },
       TRUE},
      {"console break", [] { return LRESULT(EndSessionConsoleHandler(CTRL_BREAK_EVENT)); }, TRUE},
      {"window log off", [] { return endSession(ENDSESSION_LOGOFF); }, 0},
      {"window shutdown", [] { return endSession(0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Requests req;
    auto watch = WatchSessionEnd(req.fn());
    ASSERT_NE(watchWindow(), nullptr);
    auto first = std::async(std::launch::async, c.deliver);
    auto second = std::async(std::launch::async, c.deliver);
    ASSERT_TRUE(req.waitFor(1));
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);

    watch->Finished();
    ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(first.get(), c.answer);
    EXPECT_EQ(second.get(), c.answer);
    EXPECT_EQ(req.now(), 1);
    watch->Finished();  // harmless
    watch.reset();
    EXPECT_EQ(watchWindow(), nullptr);
  }
}

TEST(WindowsEndWatch, OtherNoticesAskNothing) {
  Requests req;
  auto watch = WatchSessionEnd(req.fn());
  HWND hwnd = watchWindow();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // The end was cancelled by another program: nothing to do.
  EXPECT_EQ(::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0), 0);
  // Ctrl+C goes on to the runtime's handler, which raises SIGINT.
  EXPECT_EQ(EndSessionConsoleHandler(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(req.now(), 0);

  watch.reset();
  // With no watch live, every event passes on to the next handler.
  EXPECT_EQ(EndSessionConsoleHandler(CTRL_CLOSE_EVENT), FALSE);
  EXPECT_EQ(req.now(), 0);
}

TEST(WindowsEndWatch, DestroyingTheWatchReleasesAHeldNotice) {
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "window");
    Requests req;
    auto watch = WatchSessionEnd(req.fn());
    auto held = std::async(std::launch::async, [console] {
      return console ? LRESULT(EndSessionConsoleHandler(CTRL_SHUTDOWN_EVENT))
                     : endSession(ENDSESSION_LOGOFF);
    });
    ASSERT_TRUE(req.waitFor(1));
    watch.reset();
    ASSERT_EQ(held.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(held.get(), console ? TRUE : 0);
  }
}

}  // namespace
}  // namespace dovrelinth::platform
