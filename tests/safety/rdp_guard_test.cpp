/*
 * Checks the pure parts of the route guard: which interface names count as tunnels, and the
 * verdict Evaluate gives for a baseline and a current default route. Both tests run a table of
 * cases in a loop. A failure names its case, through the streamed name or through SCOPED_TRACE.
 * Routes come from the route helper, which sets IsTunnel from the name, just as the real snapshots
 * would be expected to carry it.
 */
#include "safety/rdp_guard.h"

#include <gtest/gtest.h>

namespace dovrelinth::safety {
namespace {

TEST(IsTunnelInterface, Names) {
  struct Case {
    const char* name;
    bool tunnel;
  } cases[] = {
      {"Cloudflare WARP", true},
      {"WARP", true},
      {"my-Warp-adapter", true},
      {"WireGuard Tunnel", true},
      {"wintun", true},
      {"tun0", true},
      {"Wg0", true},
      {"wg1", false},
      {"Ethernet", false},
      {"eth0", false},
      {"Wi-Fi", false},
      {"", false},
      {"if#7", false},
      {"TUNNEL", true},
      {"vEthernet (WSL)", false},
  };
  // The table shows that case is ignored ("Wg0", "TUNNEL") and that a match may sit inside the
  // name ("my-Warp-adapter"). "wg1" and the empty name still stay false.
  for (const auto& c : cases) EXPECT_EQ(IsTunnelInterface(c.name), c.tunnel) << c.name;
}

// Builds a snapshot with a default metric of 25. The tunnel flag is derived from the name, so the
// cases never need to set it and cannot contradict it.
RouteSnapshot route(int index, std::string name, std::string hop, std::uint32_t metric = 25) {
  RouteSnapshot r;
  r.InterfaceIndex = index;
  r.InterfaceName = std::move(name);
  r.NextHop = std::move(hop);
  r.Metric = metric;
  r.IsTunnel = IsTunnelInterface(r.InterfaceName);
  return r;
}

// The cases show an order of rules. A tunnel adapter is unsafe first, even when the index and
// gateway match, and even when the baseline itself is a tunnel. A changed gateway comes next, then
// a changed adapter index. A metric change or a name change alone stays safe. An empty baseline
// next hop skips the gateway rule, and a baseline index of 0 skips the adapter rule. The safe
// message names the current adapter and gateway.
TEST(Evaluate, Verdicts) {
  const RouteSnapshot base = route(7, "Ethernet", "192.168.1.1");
  struct Case {
    const char* what;
    RouteSnapshot baseline, current;
    bool safe;
    std::string reason;
  } cases[] = {
      {"unchanged", base, base, true, "Tuyến mặc định giữ nguyên (Ethernet · GW 192.168.1.1)"},
      {"metric alone", base, route(7, "Ethernet", "192.168.1.1", 9000), true,
       "Tuyến mặc định giữ nguyên (Ethernet · GW 192.168.1.1)"},
      {"name alone", base, route(7, "Ethernet 2", "192.168.1.1"), true,
       "Tuyến mặc định giữ nguyên (Ethernet 2 · GW 192.168.1.1)"},
      {"tunnel on same index and gateway", base, route(7, "Cloudflare WARP", "192.168.1.1"), false,
       "Default route bị chuyển qua tunnel \"Cloudflare WARP\" (192.168.1.1)"},
      {"tunnel wg0", base, route(9, "wg0", "0.0.0.0"), false,
       "Default route bị chuyển qua tunnel \"wg0\" (0.0.0.0)"},
      {"tunnel name is quoted with escapes", base, route(7, "tun\t\"x\"", "192.168.1.1"), false,
       "Default route bị chuyển qua tunnel \"tun\\t\\\"x\\\"\" (192.168.1.1)"},
      {"gateway", base, route(7, "Ethernet", "192.168.1.254"), false,
       "Gateway mặc định thay đổi: 192.168.1.1 -> 192.168.1.254"},
      {"gateway wins over adapter", base, route(8, "Wi-Fi", "10.0.0.1"), false,
       "Gateway mặc định thay đổi: 192.168.1.1 -> 10.0.0.1"},
      {"adapter", base, route(8, "Wi-Fi", "192.168.1.1"), false,
       "Card mạng tuyến mặc định thay đổi: #7 (Ethernet) -> #8 (Wi-Fi)"},
      {"empty baseline hop skips the gateway rule", route(7, "Ethernet", ""),
       route(7, "Ethernet", "10.0.0.1"), true,
       "Tuyến mặc định giữ nguyên (Ethernet · GW 10.0.0.1)"},
      {"index 0 skips the adapter rule", route(0, "if#0", "192.168.1.1"),
       route(8, "Wi-Fi", "192.168.1.1"), true,
       "Tuyến mặc định giữ nguyên (Wi-Fi · GW 192.168.1.1)"},
      {"tunnel baseline compared with itself", route(3, "warp", "0.0.0.0"),
       route(3, "warp", "0.0.0.0"), false, "Default route bị chuyển qua tunnel \"warp\" (0.0.0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Evaluate must copy both snapshots into the status unchanged, which the two equality checks
    // below confirm.
    GuardStatus st = Evaluate(c.baseline, c.current);
    EXPECT_EQ(st.Safe, c.safe);
    EXPECT_EQ(st.Reason, c.reason);
    EXPECT_EQ(st.Baseline, c.baseline);
    EXPECT_EQ(st.Current, c.current);
    // Evaluate leaves the time empty. Only CheckAgainstBaseline stamps CheckedAt, as the namespace
    // tests check.
    EXPECT_TRUE(st.CheckedAt.empty());
  }
}

}  // namespace
}  // namespace dovrelinth::safety
