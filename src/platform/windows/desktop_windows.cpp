/*
 * Windows desktop helpers: opening checked URLs with the shell, finding the WebView2 runtime
 * through its loader or the registry, deciding whether the web view runs without GPU, reading the
 * real OS version and showing a message box. The decisions in legacyWebView2Version and
 * shouldDisableGPU take their inputs as arguments; the exported functions feed them from the live
 * system.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/url_check.h"
#include "platform/windows/desktop_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/win_util.h"
#include "util/format.h"

namespace dovrelinth::platform {
namespace {

using GetVersionFunc = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using RtlGetNtVersionNumbersFunc = void(WINAPI*)(DWORD*, DWORD*, DWORD*);

util::Error shellOpen(const std::string& url) {
  auto w = win::Utf16(url);
  if (!w) return w.error();
  // ShellExecuteW returns a pseudo-HINSTANCE. It is read as an integer so it can be compared with
  // 32.
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc > 32) return {};
  // Values up to 32 are errors; the low ones are system error codes.
  switch (rc) {
    case 0:
      return win::SysError(ERROR_OUTOFMEMORY);
    case SE_ERR_NOASSOC:
      return win::SysError(ERROR_NO_ASSOCIATION);
    case SE_ERR_ACCESSDENIED:
      return win::SysError(ERROR_ACCESS_DENIED);
    // Any other value passes through as a system error code.
    default:
      return win::SysError(static_cast<DWORD>(rc));
  }
}

}  // namespace

std::string legacyWebView2Version(RegBackend& reg) {
  for (const auto& k : kWebView2ClientKeys) {
    auto v = reg.GetString(k[0], k[1], "pv");
    // A key that cannot be read, or a missing "pv" value, moves the loop on to the next key.
    if (!v || !v->has_value()) continue;
    const std::string text(util::TrimSpace(**v));
    if (!text.empty() && text != "0.0.0.0") return text;
  }
  return {};
}

bool shouldDisableGPU(bool remote_session, unsigned major, unsigned build) {
  // For example, major 10 with build 19045 gives true and build 22631 gives false; a remote
  // session gives true on any build.
  return remote_session || major < 10 || build < 20348;
}

NtVersion ntVersion() {
  NtVersion v;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return v;
  auto fn = reinterpret_cast<RtlGetNtVersionNumbersFunc>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")));
  if (fn == nullptr) return v;
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  v.Major = major;
  v.Minor = minor;
  v.Build = build & 0xFFFF;  // the high bits carry flags
  return v;
}

WebView2Runtime IsWebView2Installed() {
  // The loader ships with the application when it is there at all; without
  // it there is no desktop window to host, so the runtime counts as absent.
  HMODULE loader =
      ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) return {};
  WebView2Runtime out;
  auto fn = reinterpret_cast<GetVersionFunc>(reinterpret_cast<void*>(
      ::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  LPWSTR version = nullptr;
  // An empty version after trimming counts as not installed. The string and the loader are both
  // released before returning.
  if (fn != nullptr && SUCCEEDED(fn(nullptr, &version)) && version != nullptr) {
    out.Version = std::string(util::TrimSpace(win::Utf8(version)));
    out.Installed = !out.Version.empty();
  }
  if (version != nullptr) ::CoTaskMemFree(version);
  ::FreeLibrary(loader);
  return out;
}

std::string HasLegacyWebView2RegKey() {
  WindowsRegBackend reg;
  return legacyWebView2Version(reg);
}

bool ShouldDisableWebViewGPU() {
  // A remote session is checked here first, which is why shouldDisableGPU is then passed false.
  if (::GetSystemMetrics(SM_REMOTESESSION) != 0) return true;
  const NtVersion v = ntVersion();
  return shouldDisableGPU(false, v.Major, v.Build);
}

void ShowMessageBox(const std::string& title, const std::string& text, bool is_error) {
  auto t = win::Utf16(title);
  auto m = win::Utf16(text);
  // A title or text containing a NUL shows no box at all.
  if (!t || !m) return;
  ::MessageBoxW(nullptr, m->c_str(), t->c_str(),
                MB_OK | (is_error ? MB_ICONERROR : MB_ICONINFORMATION));
}

util::Error OpenLocalURL(const std::string& url) {
  auto checked = CheckLocalURL(url);
  if (!checked) return checked.error();
  // Only the normalised form returned by the check is opened, never the input as given.
  return shellOpen(*checked);
}

util::Error OpenHTTPSURL(const std::string& url) {
  auto checked = CheckHTTPSURL(url);
  if (!checked) return checked.error();
  return shellOpen(*checked);
}

std::string WindowsVersionString() {
  const NtVersion v = ntVersion();
  return fmt::format("Windows {}.{}.{}", v.Major, v.Minor, v.Build);
}

}  // namespace dovrelinth::platform
