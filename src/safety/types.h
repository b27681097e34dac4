/*
 * Plain values of the route guard and their JSON form, with defaulted equality comparing every
 * member.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace dovrelinth::safety {

// One observation of the default route.
struct RouteSnapshot {
  std::int32_t InterfaceIndex = 0;
  std::string InterfaceName;
  std::string NextHop;  // dotted IPv4; "0.0.0.0" when on-link
  std::uint32_t Metric = 0;
  bool IsTunnel = false;

  bool operator==(const RouteSnapshot&) const = default;
};

// One route-guard verdict.
struct GuardStatus {
  bool Safe = false;
  // Either may be empty; a failed capture in CheckAgainstBaseline sets Baseline but leaves Current
  // unset.
  std::optional<RouteSnapshot> Baseline;
  std::optional<RouteSnapshot> Current;
  std::string Reason;
  std::string CheckedAt;  // HH:MM:SS

  bool operator==(const GuardStatus&) const = default;
};

inline util::Json ToJSON(const RouteSnapshot& v) {
  util::Json j;
  j["interface_index"] = v.InterfaceIndex;
  j["interface_name"] = v.InterfaceName;
  j["next_hop"] = v.NextHop;
  j["metric"] = v.Metric;
  j["is_tunnel"] = v.IsTunnel;
  return j;
}

inline util::Json ToJSON(const GuardStatus& v) {
  util::Json j;
  j["safe"] = v.Safe;
  // Absent snapshots and an empty CheckedAt leave their keys out entirely, instead of writing null
  // or an empty string.
  if (v.Baseline) j["baseline"] = ToJSON(*v.Baseline);
  if (v.Current) j["current"] = ToJSON(*v.Current);
  j["reason"] = v.Reason;
  if (!v.CheckedAt.empty()) j["checked_at"] = v.CheckedAt;
  return j;
}

}  // namespace dovrelinth::safety
