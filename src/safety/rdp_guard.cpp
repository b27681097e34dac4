/*
 * Reads the route the system picks for the probe address and judges whether it moved since a
 * baseline. CaptureDefaultRoute builds a snapshot with an adapter name and a tunnel flag. Evaluate
 * compares two snapshots into one verdict. CheckAgainstBaseline chains the two and stamps the
 * local time.
 */
#include "safety/rdp_guard.h"

#include <array>

#include <fmt/format.h>

#include "platform/route.h"
#include "util/format.h"
#include "util/time.h"

namespace dovrelinth::safety {

util::Result<RouteSnapshot> CaptureDefaultRoute() {
  auto best = platform::QueryBestRoute(kRouteProbeAddress);
  if (!best) return best.error();
  RouteSnapshot s;
  s.InterfaceIndex = best->InterfaceIndex;
  s.NextHop = best->NextHop;
  s.Metric = best->Metric;
  // A placeholder such as "if#7" stays when the name lookup comes back empty, so the tunnel test
  // below then sees only that placeholder.
  s.InterfaceName = fmt::format("if#{}", s.InterfaceIndex);
  if (std::string name = platform::InterfaceNameByIndex(s.InterfaceIndex); !name.empty())
    s.InterfaceName = std::move(name);
  s.IsTunnel = IsTunnelInterface(s.InterfaceName);
  return s;
}

bool IsTunnelInterface(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kMarkers = {"cloudflare", "warp", "wireguard",
                                                               "wintun",     "tun",  "wg0"};
  // Matching is on lowercased substrings, so an adapter whose name merely contains one of the
  // markers anywhere counts as a tunnel.
  const std::string lower = util::ToLower(name);
  for (auto m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

GuardStatus Evaluate(const RouteSnapshot& baseline, const RouteSnapshot& current) {
  GuardStatus st;
  st.Baseline = baseline;
  st.Current = current;
  // The first hit wins: a tunnel outranks a gateway change, which outranks an adapter change. An
  // empty next hop or index 0 on either side skips that comparison. For example, baseline #12
  // against current #7 with the same gateway gives the adapter reason.
  if (current.IsTunnel) {
    st.Reason = fmt::format("Default route bị chuyển qua tunnel {} ({})",
                            util::Quote(current.InterfaceName), current.NextHop);
  } else if (!baseline.NextHop.empty() && !current.NextHop.empty() &&
             baseline.NextHop != current.NextHop) {
    st.Reason =
        fmt::format("Gateway mặc định thay đổi: {} -> {}", baseline.NextHop, current.NextHop);
  } else if (baseline.InterfaceIndex != 0 && current.InterfaceIndex != 0 &&
             baseline.InterfaceIndex != current.InterfaceIndex) {
    st.Reason = fmt::format("Card mạng tuyến mặc định thay đổi: #{} ({}) -> #{} ({})",
                            baseline.InterfaceIndex, baseline.InterfaceName, current.InterfaceIndex,
                            current.InterfaceName);
  } else {
    st.Safe = true;
    st.Reason = fmt::format("Tuyến mặc định giữ nguyên ({} · GW {})", current.InterfaceName,
                            current.NextHop);
  }
  return st;
}

GuardCheck CheckAgainstBaseline(const RouteSnapshot& baseline) {
  auto fresh = CaptureDefaultRoute();
  if (!fresh) {
    GuardStatus st;
    st.Baseline = baseline;
    st.Reason = fmt::format("Không đọc được bảng định tuyến: {}", fresh.error().Message());
    st.CheckedAt = util::LocalHMS();
    return {std::move(st), fresh.error()};
  }
  GuardStatus st = Evaluate(baseline, *fresh);
  st.CheckedAt = util::LocalHMS();
  return {std::move(st), {}};
}

}  // namespace dovrelinth::safety
