#pragma once
// The picture the page draws (Snapshot), the settings form it sends back
// (SettingsInput), and the event names.
#include <optional>
#include <string>
#include <vector>

#include "browser/types.h"
#include "config/state.h"
#include "diagnostics/types.h"
#include "logging/ring.h"
#include "safety/types.h"
#include "updater/types.h"
#include "util/error.h"
#include "util/json.h"
#include "warp/types.h"

namespace dovrelinth::app {

inline constexpr const char* kEventStateUpdated = "state:updated";
inline constexpr const char* kEventLogEntry = "log:entry";
inline constexpr const char* kEventInstallProgress = "install:progress";

struct Snapshot {
  std::string Version;
  bool Elevated = false;
  bool Busy = false;
  std::string BusyMessage;
  bool Active = false;  // computed from what is really in place
  config::State Settings;
  warp::InstallInfo WarpInstall;
  warp::Status WarpStatus;
  browser::BrowserPolicyState Edge;
  browser::BrowserPolicyState Chrome;
  safety::GuardStatus Guard;
  diagnostics::Report Diagnostics;
  updater::Status Update;
  std::vector<logging::Entry> Logs;
  std::string HomeURL;
};

util::Json ToJSON(const Snapshot& s);

struct SettingsInput {
  bool EnableEdge = false;
  bool EnableChrome = false;
  bool CleanupOnExit = false;
  int ProxyPort = 0;
  std::string Theme;
  std::string Language;
  std::string RoutingMode;
  // Absent (or null in JSON) keeps the stored list; an empty list clears it.
  std::optional<std::vector<std::string>> Domains;
  std::optional<std::vector<config::RoutingRule>> Rules;
  std::string DefaultAction;
};

util::Json ToJSON(const SettingsInput& in);
// Keys matched without regard to case; unknown keys ignored; a value of the
// wrong type is an error.
util::Result<SettingsInput> DecodeSettingsInput(const util::Json& j);

// What an operation gives back: always a fresh snapshot, and its error.
struct OpResult {
  Snapshot snapshot;
  util::Error err;
};

}  // namespace dovrelinth::app
