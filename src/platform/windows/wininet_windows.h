#pragma once
// The WinINet per-connection settings of the user's default connection
// behind SystemProxyBackend, and the group-policy refresh. The system calls
// go through WinINetCalls so that tests can see the records handed to them.
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysproxy.h"

namespace dovrelinth::platform {

inline constexpr DWORD kInternetOptionPerConnectionOption = 75;
inline constexpr DWORD kInternetOptionSettingsChanged = 39;
inline constexpr DWORD kInternetOptionRefresh = 37;
inline constexpr DWORD kInternetPerConnFlags = 1;
inline constexpr DWORD kInternetPerConnAutoConfigURL = 4;

using internetPerConnOption = INTERNET_PER_CONN_OPTIONW;
using internetPerConnOptionList = INTERNET_PER_CONN_OPTION_LISTW;
static_assert(sizeof(internetPerConnOptionList) == 32, "the list record is 32 bytes on 64-bit");

struct WinINetCalls {
  BOOL(WINAPI* QueryOption)(HINTERNET, DWORD, LPVOID, LPDWORD) = &::InternetQueryOptionW;
  BOOL(WINAPI* SetOption)(HINTERNET, DWORD, LPVOID, DWORD) = &::InternetSetOptionW;
};

struct WinINetProxy {
  std::uint32_t Flags = 0;
  std::string URL;
};

util::Result<WinINetProxy> QueryWinINetProxy(const WinINetCalls& calls = {});
util::Error SetWinINetAutoConfigURL(const std::string& url, const WinINetCalls& calls = {});
util::Error RestoreWinINetProxy(const std::optional<WinINetBackup>& backup,
                                const WinINetCalls& calls = {});
util::Error applyWinINetOptions(std::vector<internetPerConnOption>& options,
                                const WinINetCalls& calls);

class WindowsSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit WindowsSystemProxyBackend(WinINetCalls calls = {}) : calls_(calls) {}
  util::Result<WinINetBackup> Query() override;
  util::Error Restore(const std::optional<WinINetBackup>& backup) override;
  util::Error SetAutoConfigURL(const std::string& url) override;

 private:
  WinINetCalls calls_;
};

// RefreshPolicyEx's shape; absent where userenv.dll does not export it.
using RefreshPolicyExFunc = BOOL(WINAPI*)(BOOL machine, DWORD options);
inline constexpr DWORD kRefreshPolicyForce = 1;  // RP_FORCE

// The refresh itself, on the caller's task: the user policy, then the
// machine policy when machine is true. Results are ignored.
void refreshPolicies(bool machine, RefreshPolicyExFunc refresh);
// RefreshPolicyEx from userenv.dll, looked up at run time; null when absent.
RefreshPolicyExFunc loadRefreshPolicyEx();

}  // namespace dovrelinth::platform
