// Time to recover when the WARP endpoint in use stops answering: the engine
// connected in the simulated WARP service (tests/e2e/warp_sim.h), our
// datagrams to its endpoint then dropped by a firewall rule in this
// process's own namespace. Measured from the block to the first request
// through the local proxy that is answered again, with requests made one
// after another (each given 2 s) the whole time; also the time to the
// engine's move line. DV_BENCH_RUNS runs (default 5), each printed with the
// load average, then the minimum, median and maximum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "config/state.h"
#include "logging/ring.h"
#include "netbench.h"
#include "util/format.h"
#include "util/http.h"
#include "warp/embedded.h"
#include "warp_sim.h"

namespace {

using namespace dovrelinth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 40000;

bool Answered() {
  util::HttpRequest req;
  req.url = "https://hello.test/hello";
  req.proxy = fmt::format("socks5h://127.0.0.1:{}", kPort);
  req.connectTimeout = 2s;
  req.totalTimeout = 2s;
  util::HttpResponse resp;
  return !util::HttpDo(req, resp) && resp.status == 200;
}

bool Moved(const logging::RingLogger& log, const std::string& from) {
  for (const auto& e : log.Entries())
    if (util::HasPrefix(e.Message, "Endpoint " + from + " không phản hồi, đã chuyển")) return true;
  return false;
}

struct Figures {
  std::vector<double> v;
  void Print(const char* what) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    fmt::print("bench_failover: {}: min {:.1f} s, median {:.1f} s, max {:.1f} s ({} runs)\n", what,
               v.front(), v[v.size() / 2], v.back(), v.size());
  }
};

}  // namespace

int main() {
  e2e::WarpSim sim;
  if (auto why = sim.Start(); !why.empty()) {
    fmt::print("bench_failover: skipped: {}\n", why);
    return 0;
  }
  if (e2e::Sh("nft add table inet dvbench && nft add chain inet dvbench out "
              "'{ type filter hook output priority 0; }'") != 0) {
    fmt::print("bench_failover: skipped: nft (nftables) is unavailable\n");
    return 0;
  }
  const char* env = std::getenv("DV_BENCH_RUNS");
  const int runs = env && *env ? std::max(1, std::atoi(env)) : 5;
  Figures recover, move;
  const std::stop_token bg;
  for (int i = 0; i < runs; ++i) {
    (void)e2e::Sh("nft flush chain inet dvbench out");
    logging::RingLogger log;
    warp::EmbeddedEngine engine(&log, sim.Dir() + "/data/warp-account.json", config::EffectivePort);
    auto st = engine.Connect(bg, kPort);
    if (!st.ok()) {
      fmt::print("bench_failover: connect failed: {}\n", st.error().Message());
      return 1;
    }
    const std::string used = st->RawStatus.substr(st->RawStatus.find("-> ") + 3);
    if (!Answered()) {
      fmt::print("bench_failover: no answer before the block\n");
      return 1;
    }
    const auto colon = used.rfind(':');
    // Both ways, as a firewall that closes the port does.
    const std::string addr = used.substr(0, colon), port = used.substr(colon + 1);
    (void)e2e::Sh(
        fmt::format("nft add rule inet dvbench out ip daddr {} udp dport {} drop && "
                    "nft add rule inet dvbench out ip saddr {} udp sport {} drop",
                    addr, port, addr, port));
    const auto blocked = Clock::now();
    std::optional<double> movedAt;
    bool back = false;
    while (Clock::now() - blocked < 120s) {
      back = Answered();
      if (!movedAt && Moved(log, used))
        movedAt = std::chrono::duration<double>(Clock::now() - blocked).count();
      if (back) break;
      std::this_thread::sleep_for(100ms);
    }
    const double took = std::chrono::duration<double>(Clock::now() - blocked).count();
    if (!movedAt && Moved(log, used)) movedAt = took;
    fmt::print("  run {}: {} blocked, {} after {:.1f} s (move told after {}), load {}\n", i + 1,
               used, back ? "answered again" : "NOT answered", took,
               movedAt ? fmt::format("{:.1f} s", *movedAt) : std::string("never"),
               bench::LoadAverage());
    if (back) recover.v.push_back(took);
    if (movedAt) move.v.push_back(*movedAt);
    (void)engine.Disconnect(bg);
  }
  (void)e2e::Sh("nft delete table inet dvbench");
  recover.Print("endpoint blocked -> requests through the proxy answered again");
  move.Print("endpoint blocked -> move to the next endpoint told");
  return recover.v.size() == std::size_t(runs) ? 0 : 1;
}
