// Ends the session for a running dovrelinth.exe as Windows does at log off:
// asks its windows, then tells them the session ends. The notice must come
// back only after the program's clean-up (the tray icon is gone by then).
// Exit code 0 on success; the reason on standard output otherwise.
#include <windows.h>

#include <cstdio>

#include "platform/windows/end_notice_windows.h"
#include "platform/windows/tray_windows.h"

using dovrelinth::platform::kEndSessionWindowClass;
using dovrelinth::platform::kTrayWindowClass;

int main() {
  HWND watch = nullptr;
  for (int i = 0; i < 600 && watch == nullptr; ++i) {  // up to a minute
    watch = ::FindWindowW(kEndSessionWindowClass, kEndSessionWindowClass);
    if (watch == nullptr) ::Sleep(100);
  }
  if (watch == nullptr) {
    std::printf("no end-session window\n");
    return 1;
  }
  const bool trayBefore = ::FindWindowW(kTrayWindowClass, kTrayWindowClass) != nullptr;
  if (::SendMessageW(watch, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != TRUE) {
    std::printf("WM_QUERYENDSESSION not answered TRUE\n");
    return 1;
  }
  ::SendMessageW(watch, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  const bool trayAfter = ::FindWindowW(kTrayWindowClass, kTrayWindowClass) != nullptr;
  std::printf("tray before %d, after %d\n", trayBefore, trayAfter);
  if (!trayBefore) return 1;  // nothing would show the clean-up
  return trayAfter ? 1 : 0;
}
