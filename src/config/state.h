#pragma once
// The one persisted record: the user's settings plus what routing changed on
// the machine (and the backups needed to undo it).
#include <optional>
#include <string>
#include <vector>

#include "browser/pac.h"
#include "browser/policy.h"
#include "platform/sysproxy.h"

namespace dovrelinth::config {

// The records the state keeps belong to the code that reads and restores
// them; the names here keep the settings' callers short.
using browser::EffectivePort;
using browser::kDefaultProxyPort;
using browser::RegistryBackup;
using browser::RoutingRule;
using platform::WinINetBackup;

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

}  // namespace dovrelinth::config
