// Single instance on Windows: a named mutex in the logon session's
// namespace, and a registered window message broadcast to the top-level
// windows, which the running copy's tray window answers.
#include <windows.h>

#include <mutex>

#include "platform/instance.h"
#include "platform/windows/tray_windows.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace {

class WindowsInstanceLock final : public SingleInstanceLock {
 public:
  explicit WindowsInstanceLock(HANDLE h) : h_(h) {}
  ~WindowsInstanceLock() override { Release(); }
  void Release() override {
    std::call_once(released_, [this] {
      ::CloseHandle(h_);
      h_ = nullptr;
    });
  }

 private:
  std::once_flag released_;
  HANDLE h_;
};

}  // namespace

InstanceAcquire AcquireSingleInstanceMutex(const std::string& name) {
  InstanceAcquire out;
  auto w = win::Utf16(name);
  if (!w) {
    out.Err = w.error();
    return out;
  }
  HANDLE h = ::CreateMutexW(nullptr, FALSE, w->c_str());
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (h != nullptr) ::CloseHandle(h);
    return out;
  }
  if (h == nullptr) {
    out.Err = win::SysError(code);
    return out;
  }
  out.Handle = std::make_unique<WindowsInstanceLock>(h);
  out.Acquired = true;
  return out;
}

void NotifyExistingInstance() {
  const UINT msg = ::RegisterWindowMessageW(kShowWindowMessageName);
  if (msg == 0) return;
  ::PostMessageW(HWND_BROADCAST, msg, 0, 0);
}

}  // namespace dovrelinth::platform
