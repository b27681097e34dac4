// Single-connection download (and upload) through our WireGuard device and TCP/IP stack,
// against the same download through a wireguard-go client interface with
// the kernel's TCP, in the same namespaces and run (see netbench.h): once
// with no added delay (both clients talk to the service's wireguard-go
// directly) and once with a 50 ms round trip added by the relay. Prints the
// throughput ratios and the CPU seconds per gigabyte of each client side
// (ours: this whole process; reference: its wireguard-go plus the reading
// thread), with the load average of the machine at each run.
//
// Environment: DV_BENCH_RUNS (default 3), DV_BENCH_WINDOW seconds measured
// per download (default 5) after DV_BENCH_WARMUP seconds (default 1.5),
// DV_BENCH_ONLY: run only the cases whose name contains this text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "net/timeout.h"
#include "netbench.h"
#include "netstack/netstack.h"
#include "util/asio.h"
#include "wireguard/device.h"
#include "wireguard/udp_bind.h"

namespace {

using namespace dovrelinth;
using namespace dovrelinth::bench;
using namespace std::chrono_literals;

std::string B64ToHex(const std::string& b64) {
  std::string out;
  Sh("printf %s '" + b64 + "' | base64 -d | od -An -tx1 | tr -d ' \\n'", &out);
  return out;
}

// One connection through our stack until *stop: it reads what the source
// sends, or for an upload writes to the source (a sink when asked for 0
// bytes); counter counts the bytes.
asio::awaitable<std::string> Pump(netstack::Net& net, bool upload, std::atomic<uint64_t>* counter,
                                  std::atomic<bool>* stop) {
  // Named, not temporaries: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  std::string network = "tcp";
  std::string address = fmt::format("{}:{}", kSourceAddr, kSourcePort);
  auto dial = net.DialContext(std::move(network), std::move(address));
  auto s = co_await dovrelinth::net::WithTimeout(std::move(dial), 30s);
  if (!s) co_return "dial: " + s.error().Message();
  std::string req = upload ? "0\n" : std::to_string(1ull << 50) + "\n";
  auto w = co_await (*s)->Write(asio::buffer(req));
  if (w.ec) co_return "write: " + w.ec.message();
  std::vector<char> buf(upload ? 1 << 17 : 1 << 18, 'u');
  std::string err;
  while (!*stop) {
    dovrelinth::net::IoResult r;
    if (upload) {
      r = co_await (*s)->Write(asio::buffer(buf));
    } else {
      r = co_await (*s)->ReadSome(asio::buffer(buf));
    }
    if (r.ec) {
      err = (upload ? "write: " : "read: ") + r.ec.message();
      break;
    }
    *counter += r.n;
  }
  (*s)->Close();
  co_return err;
}

struct Run {
  Throughput ours, ref;
  std::string load;
};

void PrintSummary(const std::string& what, const std::vector<Run>& runs) {
  std::vector<double> ratio, ourCpu, refCpu, ourMbps, refMbps;
  for (const auto& r : runs) {
    if (r.ref.mbps <= 0) continue;
    ratio.push_back(r.ours.mbps / r.ref.mbps);
    ourCpu.push_back(r.ours.cpu_s_per_gb);
    refCpu.push_back(r.ref.cpu_s_per_gb);
    ourMbps.push_back(r.ours.mbps);
    refMbps.push_back(r.ref.mbps);
  }
  if (ratio.empty()) return;
  auto mm = [](const std::vector<double>& v, const char* f) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format(fmt::runtime(f), Median(v), *lo, *hi);
  };
  std::string loads;
  for (const auto& r : runs) loads += (loads.empty() ? "" : " ") + r.load;
  fmt::print(
      "tunnel {}: ratio {} | ours {} Mbit/s, {} CPU-s/GB | reference {} Mbit/s, {} CPU-s/GB | "
      "load {}\n",
      what, mm(ratio, "{:.2f} (min {:.2f}, max {:.2f})"), mm(ourMbps, "{:.0f} ({:.0f}-{:.0f})"),
      mm(ourCpu, "{:.2f} ({:.2f}-{:.2f})"), mm(refMbps, "{:.0f} ({:.0f}-{:.0f})"),
      mm(refCpu, "{:.2f} ({:.2f}-{:.2f})"), loads);
}

}  // namespace

int main() {
  Network net;
  if (auto why = net.Start(); !why.empty()) {
    fmt::print("bench_tunnel: skipped: {}\n", why);
    return 0;
  }
  const int runs = static_cast<int>(EnvDouble("DV_BENCH_RUNS", 3));
  const double window = EnvDouble("DV_BENCH_WINDOW", 5);
  const double warmup = EnvDouble("DV_BENCH_WARMUP", 1.5);

  std::string keys;
  Sh("k=$(wg genkey); echo $k; echo $k | wg pubkey", &keys);
  auto nl = keys.find('\n');
  const std::string priv = keys.substr(0, nl), pub = keys.substr(nl + 1, 44);
  if (auto err = net.AddServicePeer(pub, kOwnAddr); !err.empty()) {
    fmt::print("bench_tunnel: {}\n", err);
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  // The stack on a thread of its own, apart from the clients' coroutines.
  asio::io_context stackIo;
  auto stackWork = asio::make_work_guard(stackIo);
  std::thread stackThread([&] { stackIo.run(); });
  auto ns = netstack::CreateNetstack({kOwnAddr}, {kSourceAddr}, 1280, stackIo.get_executor());
  if (!ns) {
    fmt::print("bench_tunnel: netstack: {}\n", ns.error().Message());
    stackWork.reset();
    stackThread.join();
    work.reset();
    ioThread.join();
    return 1;
  }
  // As the program runs it: the device reads its socket on the stack's
  // strand.
  wireguard::DeviceOptions wgOpts;
  wgOpts.executor = ns->executor;
  auto wg = std::make_unique<wireguard::Device>(
      ns->device, std::shared_ptr<wireguard::Bind>(wireguard::NewUdpBind()), std::move(wgOpts));
  const std::string servicePubHex = B64ToHex(net.ServicePub());
  auto setEndpoint = [&](const char* ep) {
    return wg->IpcSet(fmt::format("public_key={}\nendpoint={}\n", servicePubHex, ep));
  };
  auto err =
      wg->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\n"
                             "persistent_keepalive_interval=25\n",
                             B64ToHex(priv), servicePubHex, kServiceWg));
  if (!err) err = wg->Up();
  if (err) {
    fmt::print("bench_tunnel: device: {}\n", err.Message());
    return 1;
  }

  auto ours = [&](bool upload) -> Throughput {
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> stop{false};
    auto done = asio::co_spawn(io, Pump(*ns->net, upload, &counter, &stop), asio::use_future);
    auto t = MeasureRate(&counter, warmup, window, SelfCpuSeconds);
    stop = true;
    if (auto e = done.get(); !e.empty()) {
      fmt::print("bench_tunnel: our {} failed: {}\n", upload ? "upload" : "download", e);
      t.mbps = 0;
    }
    return t;
  };
  auto ref = [&](bool upload) -> Throughput {
    int sock = net.RefSocket();
    int fd = sock < 0 ? -1 : ConnectTcp(sock, kSourceAddr, kSourcePort);
    if (fd < 0) {
      fmt::print("bench_tunnel: reference connect failed\n");
      return {};
    }
    pid_t wgPid = net.RefWireguardPid();
    auto cpu = [wgPid] { return ProcessCpuSeconds(wgPid) + SelfCpuSeconds(); };
    return upload ? UploadOnSockets({fd}, warmup, window, cpu)
                  : DownloadOnSockets({fd}, warmup, window, cpu);
  };

  struct Case {
    const char* name;
    int oneWayMs;
    bool upload;
  };
  for (Case c : {Case{"no added delay", 0, false}, Case{"50 ms round trip", 25, false},
                 Case{"upload, no added delay", 0, true}}) {
    if (const char* only = std::getenv("DV_BENCH_ONLY");
        only && *only && !std::strstr(c.name, only))
      continue;
    const bool relay = c.oneWayMs > 0;
    std::string e = net.SetDelay(c.oneWayMs);
    if (e.empty()) e = net.RefViaRelay(relay);
    if (!e.empty() || setEndpoint(relay ? kOwnRelay : kServiceWg)) {
      fmt::print("bench_tunnel: cannot set up \"{}\": {}\n", c.name, e);
      continue;
    }
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
      Run r;
      r.load = LoadAverage();
      long d0 = UdpReceiveDrops();
      r.ours = ours(c.upload);
      long d1 = UdpReceiveDrops();
      r.ref = ref(c.upload);
      long d2 = UdpReceiveDrops();
      // Drops for want of a UDP receive buffer in this namespace (our
      // device, the relay, the service) tell a lossy path from a slow one.
      fmt::print(
          "  {} run {}: ours {:.0f} Mbit/s ({:.2f} CPU-s/GB, {} UDP drops), reference "
          "{:.0f} Mbit/s ({:.2f} CPU-s/GB, {} UDP drops), load {}\n",
          c.name, i + 1, r.ours.mbps, r.ours.cpu_s_per_gb, d1 - d0, r.ref.mbps, r.ref.cpu_s_per_gb,
          d2 - d1, r.load);
      std::fflush(stdout);
      results.push_back(r);
    }
    PrintSummary(c.name, results);
  }

  wg->Close();
  ns->net->Close();
  work.reset();
  ioThread.join();
  stackWork.reset();
  stackThread.join();
  return 0;
}
