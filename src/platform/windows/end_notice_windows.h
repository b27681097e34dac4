#pragma once
// The end-of-session watch on Windows: a console control handler and a
// hidden top-level window of its own (a process that has loaded user32 is
// told of log off and shutdown by window messages, not console events).
#include <windows.h>

#include <chrono>

namespace dovrelinth::platform {

inline constexpr const wchar_t* kEndSessionWindowClass = L"OrvantixDovrelinthEndSessionWnd";

// The longest a notice is held while clean-up runs.
inline constexpr std::chrono::seconds kEndSessionHoldCap{20};

// The console control handler the watch installs: for a close, break, log
// off or shutdown event it asks every live watch to stop, waits until each
// has finished (or the cap passes) and answers TRUE; Ctrl+C and events with
// no watch live are left to the next handler (Ctrl+C is SIGINT already).
BOOL WINAPI EndSessionConsoleHandler(DWORD type);

}  // namespace dovrelinth::platform
