// The tray icon lives on a hidden top-level window (top-level so that the
// show-window broadcast of a later start reaches it) with a message loop on
// a thread of its own; the window, its messages and the menu belong to that
// thread.
#include "platform/windows/tray_windows.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/exe.h"
#include "platform/instance.h"
#include "platform/tray.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace {

// Shared by the tray thread (window procedure and loop) and the WindowsTray object; the shared_ptr
// copies in g_trays, in runLoop and in the tray keep it alive for whichever finishes last.
struct TrayState {
  TrayCallbacks cb;
  std::mutex mu;  // guards the fields below; never held across a system call
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  UINT msgTaskbar = 0;
  UINT msgShowExisting = 0;
  // Set once by Close, after which further Close and SetTooltip calls return at once.
  bool closed = false;
  // Fulfilled by runLoop either after its cleanup or when the window could not be created; Close
  // waits on doneFuture for it.
  std::promise<void> done;
  std::shared_future<void> doneFuture = done.get_future().share();
};

// Lets the window procedure find its tray.
std::shared_mutex g_map_mu;
// Entries exist only between registration in runLoop and the end of its message loop; lookup takes
// the lock shared, registration and removal take it exclusive.
std::map<HWND, std::shared_ptr<TrayState>> g_trays;

std::shared_ptr<TrayState> lookup(HWND hwnd) {
  std::shared_lock lock(g_map_mu);
  auto it = g_trays.find(hwnd);
  // Messages sent while CreateWindowExW runs, before the window is registered here, find no entry
  // and go to DefWindowProcW.
  return it == g_trays.end() ? nullptr : it->second;
}

void runCallback(const std::function<void()>& fn) {
  // An empty callback is skipped.
  if (fn) RunInTask(fn);
}

HICON extractSelfSmallIcon() {
  const std::wstring exe = ExecutablePath().wstring();
  if (exe.empty()) return nullptr;
  HICON small = nullptr;
  // The executable's first small icon; null when it has none or its path is unknown.
  if (::ExtractIconExW(exe.c_str(), 0, nullptr, &small, 1) == 0) return nullptr;
  return small;
}

void showContextMenu(HWND hwnd, const TrayCallbacks& cb) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  for (const auto& item : BuildTrayMenu(cb)) {
    if (item.IsSeparator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    auto text = win::Utf16(item.Text);
    if (!text) continue;
    ::AppendMenuW(menu, MF_STRING | (item.IsDefault ? MF_DEFAULT : 0),
                  static_cast<UINT_PTR>(item.Id), text->c_str());
    if (item.IsDefault) ::SetMenuDefaultItem(menu, static_cast<UINT>(item.Id), FALSE);
  }
  POINT pt{};
  ::GetCursorPos(&pt);
  ::SetForegroundWindow(hwnd);
  // TPM_RETURNCMD makes the call return the chosen item's id, 0 when the menu is dismissed,
  // instead of posting WM_COMMAND; the command runs only after the menu is destroyed.
  const int cmd =
      static_cast<int>(::TrackPopupMenuEx(menu, kTrayMenuFlags, pt.x, pt.y, hwnd, nullptr));
  // Lets the menu close properly when the user clicks elsewhere.
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  RunTrayCommand(cmd, cb);
}

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto t = lookup(hwnd);
  if (!t) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // Copied under the lock, which is released before any system call, as the rule on mu requires.
  UINT taskbar = 0, show = 0;
  HICON icon = nullptr;
  {
    std::lock_guard lock(t->mu);
    taskbar = t->msgTaskbar;
    show = t->msgShowExisting;
    icon = t->icon;
  }
  // Posted by Close; destroying the window brings WM_DESTROY, whose quit message ends the loop in
  // runLoop.
  if (msg == kTrayCloseMessage) {
    ::DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  // A failed RegisterWindowMessageW leaves 0, which would otherwise match WM_NULL, the message
  // posted after every context menu.
  if (show != 0 && msg == show) {
    runCallback(t->cb.OnShow);
    return 0;
  }
  if (taskbar != 0 && msg == taskbar) {
    // The shell restarted: the icon comes back with the base tooltip.
    NOTIFYICONDATAW nid = makeNID(hwnd, icon, kTrayBaseTooltip, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    ::Shell_NotifyIconW(NIM_ADD, &nid);
    return 0;
  }
  if (msg == kTrayCallbackMessage) {
    // The low word of lp carries the mouse message that hit the icon.
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
        if (ActionForClick(TrayClick::LeftUp) == TrayClickAction::Show) runCallback(t->cb.OnShow);
        break;
      case WM_LBUTTONDBLCLK:
        if (ActionForClick(TrayClick::LeftDoubleClick) == TrayClickAction::Show)
          runCallback(t->cb.OnShow);
        break;
      case WM_RBUTTONUP:
        showContextMenu(hwnd, t->cb);
        break;
      default:
        break;
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void runLoop(std::shared_ptr<TrayState> t, std::string tooltip, std::promise<util::Error> result) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayWindowProc;
  wc.hInstance = inst;
  wc.lpszClassName = kTrayWindowClass;
  // A class left registered by an earlier tray of this process is reused.
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, kTrayWindowClass, kTrayWindowClass, 0, 0, 0, 0, 0, nullptr,
                                nullptr, inst, nullptr);
  // Reports the error to StartSystemTray and sets done, so nothing waits forever on a tray that
  // never ran.
  if (hwnd == nullptr) {
    result.set_value(win::LastError());
    t->done.set_value();
    return;
  }
  const UINT taskbar = ::RegisterWindowMessageW(kTaskbarCreatedMessageName);
  const UINT show = ::RegisterWindowMessageW(kShowWindowMessageName);
  HICON icon = extractSelfSmallIcon();
  {
    std::lock_guard lock(t->mu);
    t->hwnd = hwnd;
    t->icon = icon;
    t->msgTaskbar = taskbar;
    t->msgShowExisting = show;
  }
  {
    std::unique_lock lock(g_map_mu);
    // Registered only once the state fields are filled, so the window procedure never sees them
    // half set.
    g_trays[hwnd] = t;
  }
  NOTIFYICONDATAW nid = makeNID(hwnd, icon, tooltip, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  ::Shell_NotifyIconW(NIM_ADD, &nid);
  // Unblocks StartSystemTray; the result of adding the icon is not checked.
  result.set_value(util::Error());

  MSG m{};
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }

  // Only the window and the icon id are needed to remove the icon.
  NOTIFYICONDATAW del{};
  del.cbSize = sizeof del;
  del.hWnd = hwnd;
  del.uID = kTrayIconID;
  ::Shell_NotifyIconW(NIM_DELETE, &del);
  {
    std::unique_lock lock(g_map_mu);
    // Removed before done is set, so when Close returns no message can reach this state any more.
    g_trays.erase(hwnd);
  }
  if (icon != nullptr) ::DestroyIcon(icon);
  t->done.set_value();
}

class WindowsTray final : public SystemTray {
 public:
  WindowsTray(std::shared_ptr<TrayState> t, std::thread th)
      : t_(std::move(t)), th_(std::move(th)) {}
  // Close waits for the loop to finish, so the join then only collects an ending thread.
  ~WindowsTray() override {
    Close();
    if (th_.joinable()) th_.join();
  }

  void SetTooltip(const std::string& text) override {
    HWND hwnd = nullptr;
    HICON icon = nullptr;
    {
      std::lock_guard lock(t_->mu);
      // The tray is closed or its window is unknown: there is nothing to modify.
      if (t_->closed || t_->hwnd == nullptr) return;
      hwnd = t_->hwnd;
      icon = t_->icon;
    }
    NOTIFYICONDATAW nid = makeNID(hwnd, icon, text, NIF_TIP);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void Close() override {
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      hwnd = t_->hwnd;
    }
    // No window: nothing to post or wait for.
    if (hwnd == nullptr) return;
    ::PostMessageW(hwnd, kTrayCloseMessage, 0, 0);
    // Blocks until runLoop has removed the icon, unregistered the window and freed the icon.
    t_->doneFuture.wait();
  }

 private:
  std::shared_ptr<TrayState> t_;
  std::thread th_;
};

}  // namespace

NOTIFYICONDATAW makeNID(HWND hwnd, HICON icon, const std::string& tip, UINT flags) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kTrayIconID;
  nid.uFlags = flags;
  nid.uCallbackMessage = kTrayCallbackMessage;
  nid.hIcon = icon;
  const std::u16string units = TrayTooltipUnits(tip);
  // Compile-time check that the tooltip field holds kTrayTooltipMaxUnits units plus the
  // terminator.
  static_assert(sizeof nid.szTip / sizeof nid.szTip[0] > kTrayTooltipMaxUnits);
  for (std::size_t i = 0; i < units.size(); ++i) nid.szTip[i] = static_cast<wchar_t>(units[i]);
  // This index stays inside szTip whenever units holds no more than kTrayTooltipMaxUnits units,
  // the bound the static_assert checks.
  nid.szTip[units.size()] = L'\0';
  return nid;
}

util::Result<std::unique_ptr<SystemTray>> StartSystemTray(const std::string& tooltip,
                                                          TrayCallbacks cb) {
  auto t = std::make_shared<TrayState>();
  t->cb = std::move(cb);
  std::promise<util::Error> result;
  auto reported = result.get_future();
  // The thread gets its own copies of the state pointer and the tooltip, and sole ownership of the
  // promise.
  std::thread th(runLoop, t, tooltip, std::move(result));
  // Blocks until runLoop reports; on failure runLoop has already returned, so the join ends
  // quickly.
  if (auto err = reported.get()) {
    th.join();
    return err;
  }
  return std::unique_ptr<SystemTray>(new WindowsTray(std::move(t), std::move(th)));
}

}  // namespace dovrelinth::platform
