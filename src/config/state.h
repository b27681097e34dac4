#pragma once
// The one persisted record: the user's settings plus what routing changed on
// the machine (and the backups needed to undo it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrelinth::config {

struct RoutingRule {
  std::string ID;
  std::string Pattern;
  std::string Action;  // "warp", "direct" or "proxy"
  std::string Proxy;   // the user's proxy for action "proxy"
  bool Enabled = false;

  bool operator==(const RoutingRule&) const = default;
};

// The five proxy policy values of one browser in one hive, as they were.
struct RegistryBackup {
  std::string Scope;  // "HKLM" or "HKCU"
  bool HasProxySettings = false;
  std::string ProxySettings;
  bool HasProxyMode = false;
  std::string ProxyMode;
  bool HasProxyServer = false;
  std::string ProxyServer;
  bool HasProxyBypass = false;
  std::string ProxyBypass;
  bool HasProxyPacURL = false;
  std::string ProxyPacURL;

  bool operator==(const RegistryBackup&) const = default;
};

// The per-connection system proxy settings, as they were.
struct WinINetBackup {
  std::uint32_t Flags = 0;  // direct 1, proxy 2, auto-config URL 4, auto-detect 8
  std::string AutoConfigURL;

  bool operator==(const WinINetBackup&) const = default;
};

inline constexpr int kDefaultProxyPort = 40000;

struct State {
  int ProxyPort = kDefaultProxyPort;
  bool EnableEdge = true;
  bool EnableChrome = false;
  bool CleanupOnExit = true;
  std::string Theme = "light";
  std::string Language = "vi";
  std::string RoutingMode = "all";
  std::vector<std::string> Domains;
  std::vector<RoutingRule> Rules;
  std::string DefaultAction = "direct";
  bool Active = false;
  int AppliedPort = 0;
  std::optional<RegistryBackup> EdgeBackup;
  std::optional<RegistryBackup> ChromeBackup;
  std::optional<config::WinINetBackup> WinINetBackup;

  bool operator==(const State&) const = default;
};

// Port rule used wherever a proxy port is taken from settings: a port
// outside 1025-65535 counts as 40000.
inline int EffectivePort(int port) {
  return (port >= 1025 && port <= 65535) ? port : kDefaultProxyPort;
}

}  // namespace dovrelinth::config
