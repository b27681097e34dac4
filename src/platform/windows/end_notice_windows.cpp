// The end of the session on Windows. The system ends the process once the
// console handler or WM_ENDSESSION returns, so both hold the notice until the
// program has finished its clean-up (within a cap, as the system itself
// gives only so long).
#include "platform/windows/end_notice_windows.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/end_notice.h"

namespace dovrelinth::platform {
namespace {

constexpr UINT kEndSessionCloseMessage = WM_APP + 1;

struct WatchState {
  std::function<void()> request;
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool finished = false;
  bool calling = false;  // request is running

  // Runs request the first time only, never after the watch is finished.
  void Fire() {
    {
      std::lock_guard lock(mu);
      if (requested || finished) return;
      requested = true;
      calling = true;
    }
    if (request) request();
    std::lock_guard lock(mu);
    calling = false;
    cv.notify_all();
  }

  void WaitFinished(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [this] { return finished; });
  }

  // Releases every waiter; once it returns, request is not running and never
  // runs again (the caller may free what request uses).
  void Finish() {
    std::unique_lock lock(mu);
    finished = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !calling; });
  }
};

std::mutex g_mu;
std::vector<std::shared_ptr<WatchState>> g_watches;
bool g_handlerInstalled = false;

// Asks and then waits for each state; false when there is none.
bool holdUntilFinished(const std::vector<std::shared_ptr<WatchState>>& states) {
  if (states.empty()) return false;
  for (const auto& s : states) s->Fire();
  const auto deadline = std::chrono::steady_clock::now() + kEndSessionHoldCap;
  for (const auto& s : states) s->WaitFinished(deadline);
  return true;
}

LRESULT CALLBACK endSessionWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<WatchState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp != FALSE && state != nullptr) {
        state->Fire();
        state->WaitFinished(std::chrono::steady_clock::now() + kEndSessionHoldCap);
      }
      return 0;
    case kEndSessionCloseMessage:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void runWindow(WatchState* state, std::promise<HWND> created) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = endSessionWindowProc;
  wc.hInstance = inst;
  wc.lpszClassName = kEndSessionWindowClass;
  // A class left registered by an earlier watch of this process is reused.
  ::RegisterClassExW(&wc);
  // Top-level (not message-only): the session messages go to top-level
  // windows only.
  HWND hwnd = ::CreateWindowExW(0, kEndSessionWindowClass, kEndSessionWindowClass, 0, 0, 0, 0, 0,
                                nullptr, nullptr, inst, nullptr);
  if (hwnd != nullptr) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  }
  created.set_value(hwnd);
  if (hwnd == nullptr) return;
  MSG m{};
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

class WindowsEndWatch final : public EndWatch {
 public:
  explicit WindowsEndWatch(std::shared_ptr<WatchState> s) : s_(std::move(s)) {
    std::promise<HWND> created;
    auto hwnd = created.get_future();
    th_ = std::thread(runWindow, s_.get(), std::move(created));
    // Without the window the console handler still covers the console's
    // own close and a process that never loaded user32.
    hwnd_ = hwnd.get();
    if (hwnd_ == nullptr) th_.join();
  }

  ~WindowsEndWatch() override {
    Finished();
    if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kEndSessionCloseMessage, 0, 0);
    if (th_.joinable()) th_.join();
  }

  void Finished() override {
    {
      std::lock_guard lock(g_mu);
      g_watches.erase(std::remove(g_watches.begin(), g_watches.end(), s_), g_watches.end());
    }
    s_->Finish();
  }

 private:
  std::shared_ptr<WatchState> s_;
  std::thread th_;
  HWND hwnd_ = nullptr;
};

}  // namespace

BOOL WINAPI EndSessionConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::vector<std::shared_ptr<WatchState>> states;
  {
    std::lock_guard lock(g_mu);
    states = g_watches;
  }
  return holdUntilFinished(states) ? TRUE : FALSE;
}

std::unique_ptr<EndWatch> WatchSessionEnd(std::function<void()> request) {
  auto s = std::make_shared<WatchState>();
  s->request = std::move(request);
  {
    std::lock_guard lock(g_mu);
    g_watches.push_back(s);
    if (!g_handlerInstalled) {
      // Stays installed: with no watch live it passes every event on.
      g_handlerInstalled = ::SetConsoleCtrlHandler(EndSessionConsoleHandler, TRUE) != FALSE;
    }
  }
  return std::make_unique<WindowsEndWatch>(std::move(s));
}

}  // namespace dovrelinth::platform
