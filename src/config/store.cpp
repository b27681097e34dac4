/*
 * Reads and writes the persisted State as JSON at one path, and works out the default data folder.
 * Encoding goes State to ToJSON to EncodeState; decoding goes DecodeState, which hands rules and
 * backups to their own decoders, and then NormalizeState. Each decoder works on a copy and writes
 * its output only when every field decoded, so a failed decode leaves the caller's value as it
 * was. Store::Load and Store::Save share one mutex, so calls on the same Store never overlap.
 */
#include "config/store.h"

#include <cstdlib>
#include <system_error>

#include "platform/env.h"
#include "util/fs.h"

namespace dovrelinth::config {

namespace fs = std::filesystem;

namespace {

// An unset variable gives an empty string, so callers only need to test for empty.
std::string Env(const char* name) { return platform::GetEnv(name).value_or(std::string()); }

bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

// A JSON null leaves `out` as it was, even when it is empty, so a null "edge_backup" does not
// clear a backup already held.
util::Error DecodeRegistryBackup(const util::Json& v, std::string_view what,
                                 std::optional<RegistryBackup>& out) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into field {} of type "
                                                 "config.RegistryBackup",
                                                 v.type_name(), what));
  // Starts from the backup already in `out`, so keys missing from the JSON keep their earlier
  // values.
  RegistryBackup b = out.value_or(RegistryBackup{});
  // Every DecodeField in the list runs before the loop starts; the loop then returns the first
  // error in list order.
  for (util::Error err : {
           util::DecodeField(v, "scope", b.Scope),
           util::DecodeField(v, "has_proxy_settings", b.HasProxySettings),
           util::DecodeField(v, "proxy_settings", b.ProxySettings),
           util::DecodeField(v, "has_proxy_mode", b.HasProxyMode),
           util::DecodeField(v, "proxy_mode", b.ProxyMode),
           util::DecodeField(v, "has_proxy_server", b.HasProxyServer),
           util::DecodeField(v, "proxy_server", b.ProxyServer),
           util::DecodeField(v, "has_proxy_bypass", b.HasProxyBypass),
           util::DecodeField(v, "proxy_bypass", b.ProxyBypass),
           util::DecodeField(v, "has_proxy_pac_url", b.HasProxyPacURL),
           util::DecodeField(v, "proxy_pac_url", b.ProxyPacURL),
       })
    if (err) return err;
  // Reached only when all eleven fields decoded.
  out = std::move(b);
  return {};
}

util::Error DecodeWinINetBackup(const util::Json& v, std::string_view what,
                                std::optional<WinINetBackup>& out) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into field {} of type "
                                                 "config.WinINetBackup",
                                                 v.type_name(), what));
  // Same rules as DecodeRegistryBackup: null keeps `out`, missing keys keep their earlier values,
  // and `out` is written only on success.
  WinINetBackup b = out.value_or(WinINetBackup{});
  if (util::Error err = util::DecodeField(v, "flags", b.Flags)) return err;
  if (util::Error err = util::DecodeField(v, "auto_config_url", b.AutoConfigURL)) return err;
  out = std::move(b);
  return {};
}

}  // namespace

fs::path DefaultDataDir() {
  fs::path base;
  if (std::string local = Env("LOCALAPPDATA"); !local.empty()) {
    base = util::PathFromText(local);
  } else {
    std::string home = Env("HOME");
    if (home.empty()) home = Env("USERPROFILE");
    // With no home variable at all, the path is relative to the current directory.
    base = home.empty() ? fs::path(".") : util::PathFromText(home) / "AppData" / "Local";
  }
  return base / "Orvantix" / "1111-orvantix";
}

State NormalizeState(State s) {
  s.ProxyPort = EffectivePort(s.ProxyPort);
  // Matching is exact and case-sensitive, so "Dark" becomes "light".
  if (!OneOf(s.Theme, {"light", "dark"})) s.Theme = "light";
  if (!OneOf(s.Language, {"vi", "en"})) s.Language = "vi";
  if (!OneOf(s.RoutingMode, {"all", "domains", "rules"})) s.RoutingMode = "all";
  if (!OneOf(s.DefaultAction, {"direct", "warp"})) s.DefaultAction = "direct";
  // Domains and Rules are vectors here, never absent: nothing to do for them.
  return s;
}

util::Json ToJSON(const RoutingRule& r) {
  util::Json j;
  j["id"] = r.ID;
  j["pattern"] = r.Pattern;
  j["action"] = r.Action;
  if (!r.Proxy.empty()) j["proxy"] = r.Proxy;
  j["enabled"] = r.Enabled;
  return j;
}

// Has-flags are always written, but empty texts are left out; decoding then keeps the default
// empty string, so a backup still round-trips.
util::Json ToJSON(const RegistryBackup& b) {
  util::Json j;
  j["scope"] = b.Scope;
  j["has_proxy_settings"] = b.HasProxySettings;
  if (!b.ProxySettings.empty()) j["proxy_settings"] = b.ProxySettings;
  j["has_proxy_mode"] = b.HasProxyMode;
  if (!b.ProxyMode.empty()) j["proxy_mode"] = b.ProxyMode;
  j["has_proxy_server"] = b.HasProxyServer;
  if (!b.ProxyServer.empty()) j["proxy_server"] = b.ProxyServer;
  j["has_proxy_bypass"] = b.HasProxyBypass;
  if (!b.ProxyBypass.empty()) j["proxy_bypass"] = b.ProxyBypass;
  j["has_proxy_pac_url"] = b.HasProxyPacURL;
  if (!b.ProxyPacURL.empty()) j["proxy_pac_url"] = b.ProxyPacURL;
  return j;
}

util::Json ToJSON(const WinINetBackup& b) {
  util::Json j;
  j["flags"] = b.Flags;
  if (!b.AutoConfigURL.empty()) j["auto_config_url"] = b.AutoConfigURL;
  return j;
}

util::Json ToJSON(const State& s) {
  util::Json j;
  j["proxy_port"] = s.ProxyPort;
  j["enable_edge"] = s.EnableEdge;
  j["enable_chrome"] = s.EnableChrome;
  j["cleanup_on_exit"] = s.CleanupOnExit;
  j["theme"] = s.Theme;
  j["language"] = s.Language;
  j["routing_mode"] = s.RoutingMode;
  // Domains and rules are always written as arrays, even when empty, while each backup key appears
  // only when that backup is held.
  j["domains"] = util::Json::array();
  for (const auto& d : s.Domains) j["domains"].push_back(d);
  j["rules"] = util::Json::array();
  for (const auto& r : s.Rules) j["rules"].push_back(ToJSON(r));
  j["default_action"] = s.DefaultAction;
  j["active"] = s.Active;
  j["applied_port"] = s.AppliedPort;
  if (s.EdgeBackup) j["edge_backup"] = ToJSON(*s.EdgeBackup);
  if (s.ChromeBackup) j["chrome_backup"] = ToJSON(*s.ChromeBackup);
  if (s.WinINetBackup) j["wininet_backup"] = ToJSON(*s.WinINetBackup);
  return j;
}

util::Error DecodeRoutingRules(const util::Json& v, std::string_view what,
                               std::vector<RoutingRule>& out) {
  if (v.is_null()) return {};
  if (!v.is_array())
    return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into field {} of type "
                                                 "[]config.RoutingRule",
                                                 v.type_name(), what));
  // Builds a new vector instead of decoding over the entries already in `out`, so the stored list
  // replaces the old one completely.
  std::vector<RoutingRule> rules;
  rules.reserve(v.size());
  for (const auto& e : v) {
    // A null array element still adds a rule, with every field at its default.
    RoutingRule r;
    if (!e.is_null()) {
      if (!e.is_object())
        return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into field {} of "
                                                     "type config.RoutingRule",
                                                     e.type_name(), what));
      for (util::Error err : {
               util::DecodeField(e, "id", r.ID),
               util::DecodeField(e, "pattern", r.Pattern),
               util::DecodeField(e, "action", r.Action),
               util::DecodeField(e, "proxy", r.Proxy),
               util::DecodeField(e, "enabled", r.Enabled),
           })
        if (err) return err;
    }
    rules.push_back(std::move(r));
  }
  out = std::move(rules);
  return {};
}

util::Error DecodeState(const util::Json& obj, State& out) {
  if (!obj.is_object())
    return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into Go value of type "
                                                 "config.State",
                                                 obj.type_name()));
  // Decodes into a copy so that `out` keeps its old values on any error.
  State s = out;
  for (util::Error err : {
           util::DecodeField(obj, "proxy_port", s.ProxyPort),
           util::DecodeField(obj, "enable_edge", s.EnableEdge),
           util::DecodeField(obj, "enable_chrome", s.EnableChrome),
           util::DecodeField(obj, "cleanup_on_exit", s.CleanupOnExit),
           util::DecodeField(obj, "theme", s.Theme),
           util::DecodeField(obj, "language", s.Language),
           util::DecodeField(obj, "routing_mode", s.RoutingMode),
           util::DecodeField(obj, "domains", s.Domains),
           util::DecodeField(obj, "default_action", s.DefaultAction),
           util::DecodeField(obj, "active", s.Active),
           util::DecodeField(obj, "applied_port", s.AppliedPort),
       })
    if (err) return err;
  // Rules and backups need their own decoders because of their nested types and null handling; a
  // key that is missing leaves the field as it was.
  if (const util::Json* v = util::FindKey(obj, "rules"))
    if (util::Error err = DecodeRoutingRules(*v, "rules", s.Rules)) return err;
  if (const util::Json* v = util::FindKey(obj, "edge_backup"))
    if (util::Error err = DecodeRegistryBackup(*v, "edge_backup", s.EdgeBackup)) return err;
  if (const util::Json* v = util::FindKey(obj, "chrome_backup"))
    if (util::Error err = DecodeRegistryBackup(*v, "chrome_backup", s.ChromeBackup)) return err;
  if (const util::Json* v = util::FindKey(obj, "wininet_backup"))
    if (util::Error err = DecodeWinINetBackup(*v, "wininet_backup", s.WinINetBackup)) return err;
  out = std::move(s);
  return {};
}

std::string EncodeState(const State& s) { return util::DumpJSON(ToJSON(s), 2); }

// An empty path falls back to the default folder at construction time, so Path() is never empty.
Store::Store(fs::path path) : path_(path.empty() ? DefaultDataDir() / kStateFileName : path) {}

std::pair<State, util::Error> Store::Load() {
  std::lock_guard lock(mu_);
  State s;
  auto data = util::ReadFile(path_);
  if (!data) {
    util::Error err = data.error();
    // A missing file is a first run: defaults and no error.
    if (err.Is("not_found")) return {s, {}};
    // Any other read failure still returns a default state, but together with the error.
    return {s, err};
  }
  auto parsed = util::ParseJSON(*data);
  // Bad JSON or wrong types also give a fresh default State, never one that is half decoded.
  if (!parsed) return {State{}, parsed.error()};
  if (util::Error err = DecodeState(*parsed, s)) return {State{}, err};
  // Normalizing here covers files that were edited by hand or hold out-of-range values.
  return {NormalizeState(std::move(s)), {}};
}

util::Error Store::Save(const State& state) {
  std::lock_guard lock(mu_);
  // Normalizing before the write means the file only ever holds values that Load would accept
  // unchanged.
  const State s = NormalizeState(state);
  if (fs::path dir = path_.parent_path(); !dir.empty())
    if (util::Error err = util::MakeDirs(dir)) return err;
  // Written through WriteFileAtomic with mode 0600, so only the owner can read or write the file.
  return util::WriteFileAtomic(path_, EncodeState(s), fs::perms(0600));
}

}  // namespace dovrelinth::config
