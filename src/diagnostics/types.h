/*
 * Plain records for one trace probe and for a whole diagnostics report, each compared field by
 * field. Their conversion gives JSON objects with snake-case keys, and a report nests both probe
 * records.
 */
#pragma once
#include <cstdint>
#include <string>

#include "util/json.h"

namespace dovrelinth::diagnostics {

// The result of one trace probe.
struct TraceInfo {
  bool OK = false;
  std::string IP;
  std::string Warp;
  std::string Colo;
  std::string Loc;
  std::int64_t LatencyMs = 0;
  std::string Error;

  bool operator==(const TraceInfo&) const = default;
};

// One diagnostics report.
struct Report {
  std::string CheckedAt;  // HH:MM:SS
  TraceInfo Direct;
  TraceInfo Proxy;
  bool PortOpen = false;

  bool operator==(const Report&) const = default;
};

inline util::Json ToJSON(const TraceInfo& v) {
  util::Json j;
  j["ok"] = v.OK;
  j["ip"] = v.IP;
  j["warp"] = v.Warp;
  j["colo"] = v.Colo;
  j["loc"] = v.Loc;
  j["latency_ms"] = v.LatencyMs;
  // The key is left out when there is no error text, so a successful probe's object has no "error"
  // member.
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

inline util::Json ToJSON(const Report& v) {
  util::Json j;
  j["checked_at"] = v.CheckedAt;
  j["direct"] = ToJSON(v.Direct);
  j["proxy"] = ToJSON(v.Proxy);
  j["port_open"] = v.PortOpen;
  return j;
}

}  // namespace dovrelinth::diagnostics
