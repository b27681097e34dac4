#pragma once
// Edge and Chrome proxy policy values in the registry: apply (after taking a
// backup of what was there), restore, sweep leftovers, and inspect.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/pac.h"
#include "platform/registry.h"
#include "util/error.h"

namespace dovrelinth::browser {

using platform::RegBackend;
using platform::Scope;

// The policy keys (same sub-key path in either hive).
inline constexpr std::string_view kEdgePolicyKey = "SOFTWARE\\Policies\\Microsoft\\Edge";
inline constexpr std::string_view kChromePolicyKey = "SOFTWARE\\Policies\\Google\\Chrome";

// Edge's ProxySettings value that pins it to a direct connection.
inline constexpr std::string_view kEdgeDirectOnlySettings = R"({"ProxyMode":"direct"})";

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

// What an apply returns: the backup it holds (the given one, or the one it
// took), the scope it wrote in, and its error. The backup is returned also on
// failure; callers keep it only on success.
struct PolicyApplyResult {
  std::optional<RegistryBackup> Backup;
  Scope UsedScope;
  util::Error Err;
};

// Where a browser's policy currently points at this program's proxy.
struct PolicyInspection {
  bool Active = false;
  Scope FoundScope;    // "HKLM" or "HKCU"
  std::string Mode;    // "all_pac", "pac_script" or "fixed_servers"
  std::string Server;  // display text

  bool operator==(const PolicyInspection&) const = default;
};

// True when an Edge ProxySettings text points at this program's proxy.
bool isManagedEdgeSettings(std::string_view text);

// How the policy values in place relate to a backup taken before this
// program first changed them.
enum class SinceBackup {
  Unchanged,  // exactly the backup: nothing to put back
  Ours,       // changed only the way an apply of ours changes them (or unreadable): put back
  Foreign,    // someone else has changed them since: leave them alone
};

// Stateless apart from the backend; backups travel through the arguments.
// Callers pass the backup kept from the last successful apply (or none on
// the first), keep the one a successful apply returns, and drop it after a
// successful clear.
class PolicyManager {
 public:
  // now: clock for the PAC URL's time stamp (empty = system clock).
  explicit PolicyManager(std::shared_ptr<RegBackend> reg, NanoClock now = {});

  // "HKLM" when the machine hive is writable, else "HKCU".
  Scope PreferredScope();

  PolicyApplyResult ApplyEdge(const RoutingSpec& spec, const std::optional<RegistryBackup>& backup);
  PolicyApplyResult ApplyEdgeDirectOnly(const std::optional<RegistryBackup>& backup);
  util::Error ClearEdge(const std::optional<RegistryBackup>& backup);

  PolicyApplyResult ApplyChrome(const RoutingSpec& spec,
                                const std::optional<RegistryBackup>& backup);
  PolicyApplyResult ApplyChromeDirectOnly(const std::optional<RegistryBackup>& backup);
  util::Error ClearChrome(const std::optional<RegistryBackup>& backup);

  // The backup an apply would take now, changing nothing: lets a caller
  // record it (crash-safely) before the first write.
  RegistryBackup BackupEdge();
  RegistryBackup BackupChrome();

  PolicyInspection InspectEdge();
  PolicyInspection InspectChrome();

  // Compares the values at the backup's scope with the backup.
  SinceBackup EdgeSinceBackup(const RegistryBackup& backup);
  SinceBackup ChromeSinceBackup(const RegistryBackup& backup);

 private:
  Scope resolveScope(const std::optional<RegistryBackup>& backup);
  RegistryBackup snapshotKey(const Scope& scope, std::string_view key);
  util::Error restoreKey(const Scope& scope, std::string_view key, const RegistryBackup& backup);
  // Steps 1-2 shared by every apply: the scope and the backup to hold.
  PolicyApplyResult beginApply(std::string_view key, const std::optional<RegistryBackup>& backup);
  // ours(name, text): the value is one that an apply of ours writes.
  SinceBackup sinceBackup(std::string_view key, const RegistryBackup& backup,
                          bool (*ours)(std::string_view name, std::string_view text));

  std::shared_ptr<RegBackend> reg_;
  NanoClock now_;
};

}  // namespace dovrelinth::browser
