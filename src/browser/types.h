#pragma once
#include <string>

#include "util/json.h"

namespace dovrelinth::browser {

// "edge" or "chrome".
using BrowserKind = std::string;
inline constexpr const char* kEdge = "edge";
inline constexpr const char* kChrome = "chrome";

// One browser's row in the snapshot.
struct BrowserPolicyState {
  BrowserKind Kind;
  bool Installed = false;
  std::string ExePath;
  bool Active = false;
  std::string Scope;   // "HKLM", "HKCU" or "WinINet"
  std::string Mode;    // "all_pac", "pac_script" or "fixed_servers"
  std::string Server;  // display text

  bool operator==(const BrowserPolicyState&) const = default;
};

inline util::Json ToJSON(const BrowserPolicyState& v) {
  util::Json j;
  j["kind"] = v.Kind;
  j["installed"] = v.Installed;
  if (!v.ExePath.empty()) j["exe_path"] = v.ExePath;
  j["active"] = v.Active;
  if (!v.Scope.empty()) j["scope"] = v.Scope;
  if (!v.Mode.empty()) j["mode"] = v.Mode;
  if (!v.Server.empty()) j["server"] = v.Server;
  return j;
}

}  // namespace dovrelinth::browser
