/*
 * Reads and writes two WinINet per-connection settings of the default connection, the proxy flags
 * and the auto-config URL, and starts a group-policy refresh. Each query or change builds one
 * option list over a vector the caller owns and passes it through WinINetCalls. After a change,
 * two more calls announce it to running programs. WindowsSystemProxyBackend only forwards to the
 * free functions with its stored calls. The policy refresh runs on a detached thread, using
 * RefreshPolicyEx looked up once.
 */
#include "platform/windows/wininet_windows.h"

#include <thread>

#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace {

// The list holds a pointer into options, so the vector must outlive the list and must not grow
// while the list is in use.
internetPerConnOptionList listOver(std::vector<internetPerConnOption>& options) {
  internetPerConnOptionList list{};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the default connection
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.dwOptionError = 0;
  list.pOptions = options.data();
  return list;
}

internetPerConnOption flagsOption(DWORD flags) {
  internetPerConnOption o{};
  o.dwOption = kInternetPerConnFlags;
  o.Value.dwValue = flags;
  return o;
}

internetPerConnOption urlOption(wchar_t* url) {
  internetPerConnOption o{};
  o.dwOption = kInternetPerConnAutoConfigURL;
  o.Value.pszValue = url;
  return o;
}

}  // namespace

util::Result<WinINetProxy> QueryWinINetProxy(const WinINetCalls& calls) {
  // The results are read back by position: index 0 holds the flags and index 1 the URL.
  std::vector<internetPerConnOption> options = {flagsOption(0), urlOption(nullptr)};
  internetPerConnOptionList list = listOver(options);
  DWORD size = sizeof list;
  if (!calls.QueryOption(nullptr, kInternetOptionPerConnectionOption, &list, &size))
    return util::Error::Wrap("InternetQueryOptionW failed", win::LastError());
  WinINetProxy out;
  out.Flags = options[0].Value.dwValue;
  // The system fills in a URL it allocated; it is converted to UTF-8 and then released here.
  if (wchar_t* url = options[1].Value.pszValue; url != nullptr) {
    out.URL = win::Utf8(url);
    ::LocalFree(url);  // allocated by the system for the caller
  }
  return out;
}

util::Error applyWinINetOptions(std::vector<internetPerConnOption>& options,
                                const WinINetCalls& calls) {
  internetPerConnOptionList list = listOver(options);
  if (!calls.SetOption(nullptr, kInternetOptionPerConnectionOption, &list, sizeof list))
    return util::Error::Wrap("InternetSetOptionW(PER_CONNECTION_OPTION) failed", win::LastError());
  // Running programs re-read the settings on these; their results do not matter.
  calls.SetOption(nullptr, kInternetOptionSettingsChanged, nullptr, 0);
  calls.SetOption(nullptr, kInternetOptionRefresh, nullptr, 0);
  return {};
}

util::Error SetWinINetAutoConfigURL(const std::string& url, const WinINetCalls& calls) {
  // w owns the UTF-16 text that the URL option points at, so it stays alive until the options have
  // been applied.
  auto w = win::Utf16(url);
  if (!w) return w.error();
  std::vector<internetPerConnOption> options = {
      flagsOption(kProxyTypeDirect | kProxyTypeAutoProxyURL), urlOption(w->data())};
  return applyWinINetOptions(options, calls);
}

util::Error RestoreWinINetProxy(const std::optional<WinINetBackup>& backup,
                                const WinINetCalls& calls) {
  // No backup, or a backup whose Flags is 0, restores a direct connection: for example, Flags 0
  // becomes kProxyTypeDirect.
  DWORD flags = backup ? backup->Flags : 0;
  if (flags == 0) flags = kProxyTypeDirect;
  // An empty URL is passed as an empty string, never a null pointer: that
  // is what clears the stored URL.
  std::wstring url;
  if (backup && !backup->AutoConfigURL.empty()) {
    auto w = win::Utf16(backup->AutoConfigURL);
    if (!w) return w.error();
    url = std::move(*w);
  }
  std::vector<internetPerConnOption> options = {flagsOption(flags), urlOption(url.data())};
  return applyWinINetOptions(options, calls);
}

util::Result<WinINetBackup> WindowsSystemProxyBackend::Query() {
  auto p = QueryWinINetProxy(calls_);
  if (!p) return p.error();
  return WinINetBackup{p->Flags, p->URL};
}

util::Error WindowsSystemProxyBackend::Restore(const std::optional<WinINetBackup>& backup) {
  std::optional<WinINetBackup> copy = backup;
  return RestoreWinINetProxy(copy, calls_);
}

util::Error WindowsSystemProxyBackend::SetAutoConfigURL(const std::string& url) {
  return SetWinINetAutoConfigURL(url, calls_);
}

// The path argument is ignored on this platform.
std::unique_ptr<SystemProxyBackend> NewSystemProxyBackend(const std::filesystem::path&) {
  return std::make_unique<WindowsSystemProxyBackend>();
}

void refreshPolicies(bool machine, RefreshPolicyExFunc refresh) {
  if (refresh == nullptr) return;
  // The user policy is refreshed first, then the machine policy only when machine is true.
  refresh(FALSE, kRefreshPolicyForce);
  if (machine) refresh(TRUE, kRefreshPolicyForce);
}

RefreshPolicyExFunc loadRefreshPolicyEx() {
  // Loaded once and kept: the library stays mapped for the process's life.
  static const RefreshPolicyExFunc fn = [] {
    HMODULE lib = ::LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A library that fails to load, or one that does not export the function, both yield a null
    // pointer.
    if (lib == nullptr) return RefreshPolicyExFunc(nullptr);
    return reinterpret_cast<RefreshPolicyExFunc>(
        reinterpret_cast<void*>(::GetProcAddress(lib, "RefreshPolicyEx")));
  }();
  return fn;
}

void NotifyGroupPolicyChanged(bool machine) {
  // The thread is detached, so the caller never waits for the refresh. It captures only machine,
  // by value.
  std::thread([machine] { refreshPolicies(machine, loadRefreshPolicyEx()); }).detach();
}

}  // namespace dovrelinth::platform
