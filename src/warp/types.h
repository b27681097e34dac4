/*
 * Plain value records with defaulted equality, so a new reading can be compared with the previous
 * one member by member; each has a ToJSON overload that writes snake_case keys.
 */
#pragma once
// Records the engine fills: its presence, its status, install progress and
// its proxy-mode settings, with their JSON forms.
#include <string>

#include "util/json.h"

namespace dovrelinth::warp {

struct InstallInfo {
  bool Installed = false;
  std::string CLIPath;
  std::string Version;
  bool ServiceRunning = false;

  bool operator==(const InstallInfo&) const = default;
};

struct Status {
  bool Connected = false;
  std::string State;  // "Connected" or "Disconnected"
  std::string Mode;   // "WarpProxy"
  int ProxyPort = 0;
  bool Registered = false;
  std::string RawStatus;

  bool operator==(const Status&) const = default;
};

struct InstallProgress {
  std::string Stage;
  int Percent = 0;
  std::string Message;

  bool operator==(const InstallProgress&) const = default;
};

struct Settings {
  std::string Mode;
  int ProxyPort = 0;
  std::string Raw;  // never written to JSON

  // Two mode spellings both count as proxy-only.
  bool IsProxyOnly() const { return Mode == "WarpProxy" || Mode == "Proxy"; }
  bool operator==(const Settings&) const = default;
};

inline util::Json ToJSON(const InstallInfo& v) {
  util::Json j;
  j["installed"] = v.Installed;
  // Optional strings are left out when empty, while the booleans are always written.
  if (!v.CLIPath.empty()) j["cli_path"] = v.CLIPath;
  if (!v.Version.empty()) j["version"] = v.Version;
  j["service_running"] = v.ServiceRunning;
  return j;
}

inline util::Json ToJSON(const Status& v) {
  util::Json j;
  j["connected"] = v.Connected;
  j["state"] = v.State;
  j["mode"] = v.Mode;
  j["proxy_port"] = v.ProxyPort;
  j["registered"] = v.Registered;
  // An empty raw status is omitted rather than written as an empty string.
  if (!v.RawStatus.empty()) j["raw_status"] = v.RawStatus;
  return j;
}

inline util::Json ToJSON(const InstallProgress& v) {
  util::Json j;
  j["stage"] = v.Stage;
  j["percent"] = v.Percent;
  j["message"] = v.Message;
  return j;
}

inline util::Json ToJSON(const Settings& v) {
  util::Json j;
  j["mode"] = v.Mode;
  j["proxy_port"] = v.ProxyPort;
  return j;
}

}  // namespace dovrelinth::warp
