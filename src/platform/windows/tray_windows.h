#pragma once
// The notification-area icon on Windows: a hidden top-level window with its
// own message loop on a dedicated thread.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace dovrelinth::platform {

inline constexpr const wchar_t* kTrayWindowClass = L"OrvantixDovrelinthTrayWnd";
inline constexpr const wchar_t* kShowWindowMessageName = L"Orvantix_Dovrelinth_ShowWindow";
inline constexpr const wchar_t* kTaskbarCreatedMessageName = L"TaskbarCreated";
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT kTrayCloseMessage = WM_APP + 2;
inline constexpr UINT kTrayIconID = 1;
inline constexpr UINT kTrayMenuFlags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;

// The NOTIFYICONDATAW record for the tray window, its icon and a tooltip
// (cut to 127 code units; a tooltip with a NUL leaves the tip empty).
NOTIFYICONDATAW makeNID(HWND hwnd, HICON icon, const std::string& tip, UINT flags);

}  // namespace dovrelinth::platform
