/*
 * Writes, recognises and undoes browser proxy policies in the registry through a RegBackend:
 * Edge's single ProxySettings JSON value and Chrome's separate ProxyMode, ProxyServer,
 * ProxyBypassList and ProxyPacUrl values. Each apply first reuses a given RegistryBackup of the
 * five values or takes one in the scope it will write, then writes. Clearing puts that backup back
 * or, without one, deletes only values recognised as the program's own. sinceBackup compares a key
 * against its backup to tell whether later changes came from an apply, and the Inspect methods
 * report which hive, HKLM first, holds an active managed setting.
 */
#include "browser/policy.h"

#include <array>

#include <fmt/format.h>

#include "util/format.h"

namespace dovrelinth::browser {

namespace {

using util::Error;

constexpr std::string_view kProxySettings = "ProxySettings";
constexpr std::string_view kProxyMode = "ProxyMode";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyBypassList = "ProxyBypassList";
constexpr std::string_view kProxyPacUrl = "ProxyPacUrl";

constexpr std::string_view kLoopbackSocks = "socks5://127.0.0.1:";
constexpr std::string_view kAllPACServer = "1.1.1.1 (Auto-Failover)";
constexpr std::string_view kRulesPACServer = "PAC Rules";

const Scope kHKLM(platform::kScopeHKLM);
const Scope kHKCU(platform::kScopeHKCU);

// The five values of a backup, in the order they are read and restored.
struct BackupField {
  std::string_view name;
  bool RegistryBackup::*has;
  std::string RegistryBackup::*text;
};
// Snapshot, restore and comparison all walk the same five names through pointers to members, so
// adding a value means one new row here plus its two RegistryBackup fields.
constexpr std::array<BackupField, 5> kBackupFields{{
    {kProxySettings, &RegistryBackup::HasProxySettings, &RegistryBackup::ProxySettings},
    {kProxyMode, &RegistryBackup::HasProxyMode, &RegistryBackup::ProxyMode},
    {kProxyServer, &RegistryBackup::HasProxyServer, &RegistryBackup::ProxyServer},
    {kProxyBypassList, &RegistryBackup::HasProxyBypass, &RegistryBackup::ProxyBypass},
    {kProxyPacUrl, &RegistryBackup::HasProxyPacURL, &RegistryBackup::ProxyPacURL},
}};

// "prefix (scope): cause" with the cause kept reachable.
Error wrapWrite(std::string_view what, const Scope& scope, const Error& cause) {
  return Error::Wrap(fmt::format("{} ({})", what, scope), cause);
}

// Clear and the SinceBackup checks treat a backup with an empty Scope as no backup at all.
bool hasBackupScope(const std::optional<RegistryBackup>& backup) {
  return backup && !backup->Scope.empty();
}

// The values the Edge and Chrome applies write.
bool ourEdgeValue(std::string_view name, std::string_view text) {
  // Edge's applies write only ProxySettings, so no other name counts as ours.
  return name == kProxySettings && (text == kEdgeDirectOnlySettings || isManagedEdgeSettings(text));
}
bool ourChromeValue(std::string_view name, std::string_view text) {
  // "pac_script" is what the PAC apply writes and "direct" is what the direct-only apply writes.
  if (name == kProxyMode) return text == "pac_script" || text == "direct";
  if (name == kProxyPacUrl) return InspectManagedPAC(text).Managed;
  // Only a server on the loopback SOCKS5 prefix counts; a ProxyBypassList value is never ours.
  if (name == kProxyServer) return util::HasPrefix(text, kLoopbackSocks);
  return false;
}

}  // namespace

bool isManagedEdgeSettings(std::string_view text) {
  auto v = ParseEdgeProxySettings(text);
  if (!v) return false;
  // Any other mode in the JSON, or text that does not parse, is not recognised as managed.
  if (v->ProxyMode == "fixed_servers") return util::HasPrefix(v->ProxyServer, kLoopbackSocks);
  if (v->ProxyMode == "pac_script") return InspectManagedPAC(v->ProxyPacUrl).Managed;
  return false;
}

PolicyManager::PolicyManager(std::shared_ptr<RegBackend> reg, NanoClock now)
    : reg_(std::move(reg)), now_(std::move(now)) {}

// The backend is asked on every call, so a change in rights shows up in the next result.
Scope PolicyManager::PreferredScope() { return reg_->CanWriteHKLM() ? kHKLM : kHKCU; }

Scope PolicyManager::resolveScope(const std::optional<RegistryBackup>& backup) {
  // For example, a backup taken in HKLM while HKLM is no longer writable falls back to
  // PreferredScope, which is then HKCU; an HKCU backup is honoured even when HKLM is writable.
  Scope scope = PreferredScope();
  if (hasBackupScope(backup)) {
    if (backup->Scope == kHKLM && reg_->CanWriteHKLM())
      scope = kHKLM;
    else if (backup->Scope == kHKCU)
      scope = kHKCU;
  }
  return scope;
}

RegistryBackup PolicyManager::snapshotKey(const Scope& scope, std::string_view key) {
  RegistryBackup b;
  b.Scope = scope;
  for (const BackupField& f : kBackupFields) {
    // A value that cannot be read as a string counts as absent.
    auto v = reg_->GetString(scope, key, f.name);
    if (v.ok() && v->has_value()) {
      b.*f.has = true;
      b.*f.text = **v;
    }
  }
  return b;
}

Error PolicyManager::restoreKey(const Scope& scope, std::string_view key,
                                const RegistryBackup& backup) {
  // HKLM without rights is refused before any value is touched, so that case never leaves a
  // partial restore.
  if (scope == kHKLM && !reg_->CanWriteHKLM())
    return util::Errorf("cần quyền Administrator để khôi phục policy {}\\{}", scope, key);
  // Every field is attempted even after a failure; only the first error is returned, and later
  // ones are dropped.
  Error first;
  for (const BackupField& f : kBackupFields) {
    Error err = (backup.*f.has) ? reg_->SetString(scope, key, f.name, backup.*f.text)
                                : reg_->DeleteValue(scope, key, f.name);
    if (err && !first) first = err;
  }
  return first;
}

PolicyApplyResult PolicyManager::beginApply(std::string_view key,
                                            const std::optional<RegistryBackup>& backup) {
  PolicyApplyResult r;
  r.UsedScope = resolveScope(backup);
  // A supplied backup is reused as it is, so repeated applies keep the state from before the first
  // one; without one, the key is snapshotted in the chosen scope before anything is written.
  r.Backup = backup ? *backup : snapshotKey(r.UsedScope, key);
  return r;
}

// Both backups use the scope an apply without a backup would choose.
RegistryBackup PolicyManager::BackupEdge() {
  return snapshotKey(resolveScope(std::nullopt), kEdgePolicyKey);
}

RegistryBackup PolicyManager::BackupChrome() {
  return snapshotKey(resolveScope(std::nullopt), kChromePolicyKey);
}

PolicyApplyResult PolicyManager::ApplyEdge(const RoutingSpec& spec,
                                           const std::optional<RegistryBackup>& backup) {
  PolicyApplyResult r = beginApply(kEdgePolicyKey, backup);
  // The JSON is built before any write, so an invalid spec leaves the registry untouched but still
  // returns the chosen scope and snapshot.
  auto json = BuildEdgeProxySettingsJSON(spec, now_);
  if (!json) {
    r.Err = json.error();
    return r;
  }
  if (Error err = reg_->SetString(r.UsedScope, kEdgePolicyKey, kProxySettings, *json)) {
    r.Err = wrapWrite("ghi Edge ProxySettings", r.UsedScope, err);
    return r;
  }
  // The Chrome-style values are removed only after ProxySettings is written; their delete errors
  // are discarded and never set Err.
  for (std::string_view name : {kProxyMode, kProxyServer, kProxyBypassList, kProxyPacUrl})
    (void)reg_->DeleteValue(r.UsedScope, kEdgePolicyKey, name);
  return r;
}

PolicyApplyResult PolicyManager::ApplyEdgeDirectOnly(const std::optional<RegistryBackup>& backup) {
  PolicyApplyResult r = beginApply(kEdgePolicyKey, backup);
  if (Error err =
          reg_->SetString(r.UsedScope, kEdgePolicyKey, kProxySettings, kEdgeDirectOnlySettings)) {
    r.Err = wrapWrite("ghi Edge ProxySettings direct", r.UsedScope, err);
    return r;
  }
  for (std::string_view name : {kProxyMode, kProxyServer, kProxyBypassList, kProxyPacUrl})
    (void)reg_->DeleteValue(r.UsedScope, kEdgePolicyKey, name);
  return r;
}

Error PolicyManager::ClearEdge(const std::optional<RegistryBackup>& backup) {
  // With a backup, all five values are put back exactly, including ones this program never wrote.
  if (hasBackupScope(backup)) return restoreKey(backup->Scope, kEdgePolicyKey, *backup);
  // No backup: remove only what is recognisably ours, in both hives.
  Error first;
  for (const Scope& scope : {kHKLM, kHKCU}) {
    // Without rights, HKLM is skipped silently rather than reported.
    if (scope == kHKLM && !reg_->CanWriteHKLM()) continue;
    auto v = reg_->GetString(scope, kEdgePolicyKey, kProxySettings);
    // A ProxySettings value that is unreadable, absent or not recognised stays in place.
    if (!v.ok() || !v->has_value() || !isManagedEdgeSettings(**v)) continue;
    if (Error err = reg_->DeleteValue(scope, kEdgePolicyKey, kProxySettings); err && !first)
      first = err;
  }
  return first;
}

PolicyApplyResult PolicyManager::ApplyChrome(const RoutingSpec& spec,
                                             const std::optional<RegistryBackup>& backup) {
  PolicyApplyResult r = beginApply(kChromePolicyKey, backup);
  auto url = BuildPACHTTPURL(spec, now_);
  if (!url) {
    r.Err = url.error();
    return r;
  }
  // ProxyMode is written before ProxyPacUrl. If the second write fails, ProxyMode stays
  // "pac_script", a half-done state that sinceBackup still counts as ours.
  if (Error err = reg_->SetString(r.UsedScope, kChromePolicyKey, kProxyMode, "pac_script")) {
    r.Err = wrapWrite("ghi Chrome ProxyMode", r.UsedScope, err);
    return r;
  }
  if (Error err = reg_->SetString(r.UsedScope, kChromePolicyKey, kProxyPacUrl, *url)) {
    r.Err = wrapWrite("ghi Chrome ProxyPacUrl", r.UsedScope, err);
    return r;
  }
  for (std::string_view name : {kProxyServer, kProxyBypassList})
    (void)reg_->DeleteValue(r.UsedScope, kChromePolicyKey, name);
  return r;
}

PolicyApplyResult PolicyManager::ApplyChromeDirectOnly(
    const std::optional<RegistryBackup>& backup) {
  PolicyApplyResult r = beginApply(kChromePolicyKey, backup);
  if (Error err = reg_->SetString(r.UsedScope, kChromePolicyKey, kProxyMode, "direct")) {
    r.Err = wrapWrite("ghi Chrome ProxyMode direct", r.UsedScope, err);
    return r;
  }
  for (std::string_view name : {kProxyServer, kProxyBypassList, kProxyPacUrl})
    (void)reg_->DeleteValue(r.UsedScope, kChromePolicyKey, name);
  return r;
}

Error PolicyManager::ClearChrome(const std::optional<RegistryBackup>& backup) {
  if (hasBackupScope(backup)) return restoreKey(backup->Scope, kChromePolicyKey, *backup);
  Error first;
  for (const Scope& scope : {kHKLM, kHKCU}) {
    if (scope == kHKLM && !reg_->CanWriteHKLM()) continue;
    auto server = reg_->GetString(scope, kChromePolicyKey, kProxyServer);
    auto pac = reg_->GetString(scope, kChromePolicyKey, kProxyPacUrl);
    // A key counts as ours when either the server is on loopback SOCKS5 or the PAC URL is managed;
    // then all four values are deleted, ProxyMode included.
    const bool ours =
        (server.ok() && server->has_value() && util::HasPrefix(**server, kLoopbackSocks)) ||
        (pac.ok() && pac->has_value() && InspectManagedPAC(**pac).Managed);
    if (!ours) continue;
    for (std::string_view name : {kProxyMode, kProxyServer, kProxyBypassList, kProxyPacUrl})
      if (Error err = reg_->DeleteValue(scope, kChromePolicyKey, name); err && !first) first = err;
  }
  return first;
}

SinceBackup PolicyManager::sinceBackup(std::string_view key, const RegistryBackup& backup,
                                       bool (*ours)(std::string_view, std::string_view)) {
  // An apply writes one value of ours first, then deletes the others: a
  // change that shows a value of ours, and otherwise only deletions, is
  // ours (also half done). Deletions alone, or any other value, are not.
  bool changed = false, oursSeen = false;
  // Worked cases: if the backup had no ProxySettings and the key now holds a managed JSON, the
  // result is Ours. If ProxyServer now holds another host, the loop returns Foreign at once. If
  // every value matches the backup, the result is Unchanged.
  for (const BackupField& f : kBackupFields) {
    auto v = reg_->GetString(backup.Scope, key, f.name);
    if (!v.ok()) return SinceBackup::Ours;  // cannot tell: put back, as before
    const bool has = v->has_value();
    // A value counts as unchanged when its presence matches and, if present, its text matches
    // exactly.
    if (has == backup.*f.has && (!has || **v == backup.*f.text)) continue;
    changed = true;
    if (!has) continue;
    if (!ours(f.name, **v)) return SinceBackup::Foreign;
    oursSeen = true;
  }
  if (!changed) return SinceBackup::Unchanged;
  return oursSeen ? SinceBackup::Ours : SinceBackup::Foreign;
}

SinceBackup PolicyManager::EdgeSinceBackup(const RegistryBackup& backup) {
  if (backup.Scope.empty()) return SinceBackup::Ours;  // cleared by what is recognisably ours
  return sinceBackup(kEdgePolicyKey, backup, ourEdgeValue);
}

SinceBackup PolicyManager::ChromeSinceBackup(const RegistryBackup& backup) {
  if (backup.Scope.empty()) return SinceBackup::Ours;
  return sinceBackup(kChromePolicyKey, backup, ourChromeValue);
}

PolicyInspection PolicyManager::InspectEdge() {
  // HKLM is checked before HKCU and the first recognised setting wins, so a managed HKLM policy
  // hides any in HKCU.
  for (const Scope& scope : {kHKLM, kHKCU}) {
    auto v = reg_->GetString(scope, kEdgePolicyKey, kProxySettings);
    if (!v.ok() || !v->has_value()) continue;
    auto s = ParseEdgeProxySettings(**v);
    if (!s) continue;
    // The result carries a mode label and a server text; for PAC setups the server text is a fixed
    // display label, kAllPACServer for mode "all" and kRulesPACServer otherwise.
    if (s->ProxyMode == "fixed_servers" && util::HasPrefix(s->ProxyServer, kLoopbackSocks))
      return {true, scope, "fixed_servers", s->ProxyServer};
    if (s->ProxyMode == "pac_script") {
      const ManagedPAC pac = InspectManagedPAC(s->ProxyPacUrl);
      if (pac.Managed)
        return pac.AllMode
                   ? PolicyInspection{true, scope, "all_pac", std::string(kAllPACServer)}
                   : PolicyInspection{true, scope, "pac_script", std::string(kRulesPACServer)};
    }
  }
  return {};
}

PolicyInspection PolicyManager::InspectChrome() {
  for (const Scope& scope : {kHKLM, kHKCU}) {
    auto mode = reg_->GetString(scope, kChromePolicyKey, kProxyMode);
    if (!mode.ok() || !mode->has_value()) continue;
    // A fixed_servers mode pointing elsewhere, or any other mode, falls through to the next scope.
    if (**mode == "fixed_servers") {
      auto server = reg_->GetString(scope, kChromePolicyKey, kProxyServer);
      if (server.ok() && server->has_value() && util::HasPrefix(**server, kLoopbackSocks))
        return {true, scope, "fixed_servers", **server};
    } else if (**mode == "pac_script") {
      auto url = reg_->GetString(scope, kChromePolicyKey, kProxyPacUrl);
      if (!url.ok() || !url->has_value()) continue;
      const ManagedPAC pac = InspectManagedPAC(**url);
      if (pac.Managed)
        return pac.AllMode
                   ? PolicyInspection{true, scope, "all_pac", std::string(kAllPACServer)}
                   : PolicyInspection{true, scope, "pac_script", std::string(kRulesPACServer)};
    }
  }
  return {};
}

}  // namespace dovrelinth::browser
