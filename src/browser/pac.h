#pragma once
// The artefacts that steer a browser to the local WARP proxy: the PAC script,
// the loopback URL it is served at, and Edge's ProxySettings policy value;
// plus the syntax of the user's link/domain and proxy entries, and the
// recognition of a PAC URL as one this program installed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrelinth::browser {

// First line of every script; with kPACPath it marks the program's own settings.
inline constexpr std::string_view kPACMarker = "/* Orvantix-1111 */";
// Path at which the local proxy serves the script.
inline constexpr std::string_view kPACPath = "/orvantix-proxy.pac";

inline constexpr int kDefaultProxyPort = 40000;

// Port rule used wherever a proxy port is taken from settings: a port
// outside 1025-65535 counts as 40000.
inline int EffectivePort(int port) {
  return (port >= 1025 && port <= 65535) ? port : kDefaultProxyPort;
}

// One of the user's routing rules, as the settings keep it.
struct RoutingRule {
  std::string ID;
  std::string Pattern;
  std::string Action;  // "warp", "direct" or "proxy"
  std::string Proxy;   // the user's proxy for action "proxy"
  bool Enabled = false;

  bool operator==(const RoutingRule&) const = default;
};

// The routing input of every builder here, filled from the settings.
struct RoutingSpec {
  std::string Mode;  // "all", "domains" or "rules"; empty or unknown counts as "all"
  int WarpPort = 0;  // local proxy port on 127.0.0.1 (see EffectivePort)
  std::vector<std::string> Domains;  // entries for mode "domains"
  std::vector<RoutingRule> Rules;    // rules for mode "rules"
  std::string DefaultAction;         // mode "rules": "warp" sends unlisted hosts through WARP

  bool operator==(const RoutingSpec&) const = default;
};

// Edge's ProxySettings policy record. Empty strings and an absent
// ProxyPacMandatory are left out when encoded.
struct EdgeProxySettingsJSON {
  std::string ProxyMode;
  std::string ProxyServer;
  std::string ProxyBypassList;
  std::string ProxyPacUrl;
  std::optional<bool> ProxyPacMandatory;

  bool operator==(const EdgeProxySettingsJSON&) const = default;
};

// Source of the build time stamps, as Unix time in nanoseconds. An empty
// function means the system clock.
using NanoClock = std::function<std::int64_t()>;
std::int64_t UnixNanoNow();

// A link or domain entry -> bare lower-case host ("https://Sub.Example.com/x"
// -> "sub.example.com", "*.example.com" -> "example.com").
util::Result<std::string> NormalizeHostPattern(std::string_view raw);

// A user's proxy address -> PAC directive ("192.0.2.10:8080" -> "PROXY
// 192.0.2.10:8080", "socks5://10.0.0.5:1080" -> "SOCKS5 10.0.0.5:1080").
util::Result<std::string> FormatPACProxyTarget(std::string_view raw);

// The PAC script for spec; line 2 carries the build time from now.
util::Result<std::string> BuildPACScript(const RoutingSpec& spec, const NanoClock& now = {});

// The loopback URL of the script, unique per call; fails exactly when
// BuildPACScript fails for the same spec.
util::Result<std::string> BuildPACHTTPURL(const RoutingSpec& spec, const NanoClock& now = {});

struct ManagedPAC {
  bool Managed = false;  // the URL is this program's own PAC
  bool AllMode = false;  // and it selects mode "all"

  bool operator==(const ManagedPAC&) const = default;
};
// Recognises the program's loopback PAC URL and the inline data: form.
ManagedPAC InspectManagedPAC(std::string_view pacURL);

// Edge's ProxySettings value pointing at the PAC URL of spec (compact JSON).
util::Result<std::string> BuildEdgeProxySettingsJSON(const RoutingSpec& spec,
                                                     const NanoClock& now = {});

// Compact encoding (keys in field order, empty optional fields left out, < > &
// escaped) and tolerant decoding (keys matched without regard to case;
// nullopt for text that is not a JSON object of that shape).
std::string EncodeEdgeProxySettings(const EdgeProxySettingsJSON& v);
std::optional<EdgeProxySettingsJSON> ParseEdgeProxySettings(std::string_view text);

}  // namespace dovrelinth::browser
