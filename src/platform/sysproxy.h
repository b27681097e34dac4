#pragma once
// The per-user system proxy settings that both browsers follow: the
// connection flags word and the automatic-configuration URL.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace dovrelinth::platform {

inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeAutoProxyURL = 4;

// The per-connection system proxy settings, as they were.
struct WinINetBackup {
  std::uint32_t Flags = 0;  // direct 1, proxy 2, auto-config URL 4, auto-detect 8
  std::string AutoConfigURL;

  bool operator==(const WinINetBackup&) const = default;
};

class SystemProxyBackend {
 public:
  virtual ~SystemProxyBackend() = default;
  // The current flags and URL, exactly as stored.
  virtual util::Result<WinINetBackup> Query() = 0;
  // Puts back a saved state; no backup (or flags 0) means a plain direct connection.
  virtual util::Error Restore(const std::optional<WinINetBackup>& backup) = 0;
  // Flags "direct | auto-config URL" with the given URL; an empty URL clears it.
  virtual util::Error SetAutoConfigURL(const std::string& url) = 0;
};

// The system's own backend, or null where the browsers follow no system
// setting this process may change (see the README's platform notes).
// data_dir is the application's data folder; no backend keeps files there.
std::unique_ptr<SystemProxyBackend> NewSystemProxyBackend(const std::filesystem::path& data_dir);

// Asks the system to re-read policies (machine-wide or the user's). Returns
// at once; the refresh runs in the background.
void NotifyGroupPolicyChanged(bool machine);

}  // namespace dovrelinth::platform
