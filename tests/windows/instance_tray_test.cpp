// Runs with Wine's graphics driver set to null: windows, registered
// messages and broadcasts work without a display; the notification area
// itself is not there, so Shell_NotifyIconW's effect is not checked.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/instance.h"
#include "platform/tray.h"
#include "platform/windows/tray_windows.h"

namespace dovrelinth::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsInstance, SecondAcquireSeesTheFirstAndReleaseFreesTheName) {
  const std::string name = "Local\\Orvantix_Test_" + std::to_string(::GetCurrentProcessId());
  auto first = AcquireSingleInstanceMutex(name);
  ASSERT_FALSE(first.Err) << first.Err;
  ASSERT_TRUE(first.Acquired);
  ASSERT_TRUE(first.Handle);

  auto second = AcquireSingleInstanceMutex(name);
  EXPECT_FALSE(second.Err);
  EXPECT_FALSE(second.Acquired);
  EXPECT_FALSE(second.Handle);

  first.Handle->Release();
  first.Handle->Release();  // once only
  auto third = AcquireSingleInstanceMutex(name);
  EXPECT_TRUE(third.Acquired);

  auto bad = AcquireSingleInstanceMutex(std::string("Local\\a\0b", 9));
  EXPECT_TRUE(bad.Err);
  EXPECT_FALSE(bad.Acquired);
}

// Counts callback runs and lets the test wait for them.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  int shows = 0;
  bool waitShows(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return shows >= n; });
  }
};

TEST(WindowsTray, WindowAnswersClicksAndTheShowBroadcastThenCloses) {
  auto sig = std::make_shared<Signals>();
  TrayCallbacks cb;
  cb.OnShow = [sig] {
    std::lock_guard lock(sig->mu);
    ++sig->shows;
    sig->cv.notify_all();
  };
  auto tray = StartSystemTray(kTrayBaseTooltip, cb);
  ASSERT_TRUE(tray) << tray.error();

  HWND hwnd = ::FindWindowW(kTrayWindowClass, kTrayWindowClass);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(::GetParent(hwnd), nullptr);  // top-level: broadcasts reach it
  EXPECT_FALSE(::IsWindowVisible(hwnd));

  ::SendMessageW(hwnd, kTrayCallbackMessage, kTrayIconID, WM_LBUTTONUP);
  EXPECT_TRUE(sig->waitShows(1));
  ::SendMessageW(hwnd, kTrayCallbackMessage, kTrayIconID, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(sig->waitShows(2));
  NotifyExistingInstance();  // what a second start does
  EXPECT_TRUE(sig->waitShows(3));

  (*tray)->SetTooltip("Orvantix Dovrelinth · Đang bật");
  (*tray)->Close();
  EXPECT_EQ(::FindWindowW(kTrayWindowClass, kTrayWindowClass), nullptr);
  (*tray)->Close();                    // harmless
  (*tray)->SetTooltip("after close");  // does nothing

  // A second tray in the same process reuses the registered class.
  auto again = StartSystemTray(kTrayBaseTooltip, {});
  ASSERT_TRUE(again) << again.error();
  again->reset();
  EXPECT_EQ(::FindWindowW(kTrayWindowClass, kTrayWindowClass), nullptr);
}

TEST(WindowsTray, NotifyIconRecordFields) {
  HWND h = reinterpret_cast<HWND>(0x1234);
  NOTIFYICONDATAW nid = makeNID(h, nullptr, kTrayBaseTooltip, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(nid.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(nid.hWnd, h);
  EXPECT_EQ(nid.uID, 1u);
  EXPECT_EQ(nid.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(nid.uCallbackMessage, 0x8001u);
  EXPECT_EQ(nid.uVersion, 0u);  // classic mouse messages
  EXPECT_EQ(std::wstring(nid.szTip), L"Orvantix Dovrelinth \u00b7 1.1.1.1");

  EXPECT_EQ(std::wstring(makeNID(h, nullptr, std::string(127, 'x'), NIF_TIP).szTip).size(), 127u);
  const std::wstring cut = makeNID(h, nullptr, std::string(128, 'y'), NIF_TIP).szTip;
  EXPECT_EQ(cut, std::wstring(127, L'y'));
  EXPECT_EQ(std::wstring(makeNID(h, nullptr, std::string("a\0b", 3), NIF_TIP).szTip), L"");
}

}  // namespace
}  // namespace dovrelinth::platform
