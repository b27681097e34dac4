// The whole program as a user runs it (the release executable, --no-window,
// a fresh data folder), switched on through its web UI's HTTP API with the
// token read from the page, in the simulated WARP service. Side by side in
// one run, each against the reference path (wireguard-go client interface
// and the kernel's TCP, see netbench.h):
//   - one download through the local SOCKS5 proxy, no added delay and with a
//     50 ms round trip;
//   - 8 parallel downloads;
//   - median time to the first byte of a new connection (and where it goes:
//     the SOCKS5 steps, the program's CPU time and context switches), also
//     by curl's clock for an HTTP fetch through the SOCKS5 port
//     (DV_BENCH_CURL_TTFB_SAMPLES of them, default 11);
//   - one upload through the local SOCKS5 proxy;
//   - CPU seconds per GiB of the program and of the reference's wireguard-go
//     process alone, over the single download;
//   - the browser's way: curl through the SOCKS5 port (and through the HTTP
//     proxy port, throughput only) fetching
//     DV_BENCH_CURL_MIB MiB (default 128) from an HTTP source in the tunnel,
//     against curl over the reference interface (throughput over the whole
//     transfer, curl's time to the first byte, CPU seconds per GiB of the
//     program and of wireguard-go), with no added delay and a 50 ms round
//     trip;
// and on its own:
//   - Enable, from the POST to the first byte through the proxy (median);
//   - resident memory while connected and idle, and with 500 open idle
//     connections through the proxy;
//   - wake-ups per second while connected and idle (context switches of all
//     its threads over DV_BENCH_IDLE seconds, default 30);
//   - its threads while connected and idle;
//   - the time from the shutdown route to the end of the process while
//     downloads and a diagnostics run are in flight (the program is started
//     again for each run of this figure).
// Every figure is taken DV_BENCH_RUNS times (default 3) and printed with
// its minimum and maximum and the load average of each run. DV_BENCH_ONLY,
// a comma-separated list, takes only some of them: enable, idle, single,
// upload, curl, parallel, ttfb, connections, delay, shutdown.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "netbench.h"
#include "program_run.h"

#ifndef DV_PROGRAM
#error "DV_PROGRAM must name the program's executable"
#endif

namespace {

using namespace dovrelinth;
using namespace dovrelinth::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 500;
constexpr int kParallel = 8;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Whether DV_BENCH_ONLY leaves this figure in.
bool Wanted(const char* figure) {
  const char* only = std::getenv("DV_BENCH_ONLY");
  if (!only || !*only) return true;
  return fmt::format(",{},", only).find(fmt::format(",{},", figure)) != std::string::npos;
}

// The threads of a process now.
int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The shutdown route while downloads and a diagnostics run are in flight:
// milliseconds to the end of the process, or nullopt past 10 s.
std::optional<double> TimedShutdown(RunningProgram& program, std::string* err) {
  std::vector<int> busy;
  for (int i = 0; i < kParallel; ++i) {
    int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort);
    if (fd >= 0 && RequestBytes(fd, 1ULL << 40)) busy.push_back(fd);
  }
  auto diag =
      std::async(std::launch::async, [&program] { return program.Post("api/diagnostics"); });
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  (void)program.Post("api/shutdown");
  int status = 0;
  bool ended = false;
  for (auto until = t0 + 10s; !ended && Clock::now() < until;) {
    ended = ::waitpid(program.Pid(), &status, WNOHANG) == program.Pid();
    if (!ended) std::this_thread::sleep_for(2ms);
  }
  const double ms = Ms(Clock::now() - t0);
  for (int fd : busy) close(fd);
  diag.wait();
  if (!ended) {
    *err = "still running 10 s after the shutdown route";
    return std::nullopt;
  }
  program.Forget();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    *err = fmt::format("ended with status {:#x}", status);
  return ms;
}

// Time to the first byte of a new connection, and the part of it spent
// connecting (through the proxy: until its SOCKS5 reply).
struct FirstByte {
  double total = 0, connect = 0;
  Socks5Times socks;  // through the proxy
};

// Times one new connection made by connect (a descriptor, or < 0): to the
// connection, and to the first byte of the answer.
template <typename Connect>
std::optional<FirstByte> TimeFirstByte(Connect connect) {
  FirstByte fb;
  auto t0 = Clock::now();
  int fd = connect(&fb.socks);
  if (fd < 0) return std::nullopt;
  auto tc = Clock::now();
  bool ok = RequestBytes(fd, 1) && ReadBytes(fd, 1) == 1;
  auto t1 = Clock::now();
  close(fd);
  if (!ok) return std::nullopt;
  fb.total = Ms(t1 - t0);
  fb.connect = Ms(tc - t0);
  return fb;
}

std::optional<FirstByte> ProxyFirstByte() {
  return TimeFirstByte(
      [](Socks5Times* t) { return Socks5Connect(kProxyPort, kSourceAddr, kSourcePort, t); });
}

std::optional<FirstByte> RefFirstByte(Network& net) {
  int sock = net.RefSocket();
  if (sock < 0) return std::nullopt;
  return TimeFirstByte([sock](Socks5Times*) { return ConnectTcp(sock, kSourceAddr, kSourcePort); });
}

}  // namespace

int main() {
  Network net;
  // The program, as a user starts it, with a data folder and an instance
  // lock of its own.
  RunningProgram program;
  if (auto end = StartProgramBench("bench_program", net, program)) return *end;
  const int runs = static_cast<int>(EnvDouble("DV_BENCH_RUNS", 3));
  const int enables = static_cast<int>(EnvDouble("DV_BENCH_ENABLES", 5));
  const double window = EnvDouble("DV_BENCH_WINDOW", 5);
  const double warmup = EnvDouble("DV_BENCH_WARMUP", 1.5);
  const double idleSeconds = EnvDouble("DV_BENCH_IDLE", 30);
  const int ttfbSamples = static_cast<int>(EnvDouble("DV_BENCH_TTFB_SAMPLES", 21));
  const int curlTtfbSamples = static_cast<int>(EnvDouble("DV_BENCH_CURL_TTFB_SAMPLES", 11));
  const double curlMiB = EnvDouble("DV_BENCH_CURL_MIB", 128);
  if (auto e = net.StartHttpSource(static_cast<unsigned long long>(curlMiB * 1024 * 1024));
      !e.empty()) {
    fmt::print("bench_program: {}\n", e);
    return 1;
  }
  if (auto e = net.RefViaRelay(true); !e.empty()) {
    fmt::print("bench_program: {}\n", e);
    return 1;
  }

  const pid_t pid = program.Pid();

  // Enable from the button to a working proxy; the first one registers.
  Series enableMs;
  double firstEnable = 0;
  for (int i = 0; i < (Wanted("enable") ? enables : 1); ++i) {
    if (i > 0) {
      if (auto d = program.Post("api/disable"); !d.empty()) fmt::print("  disable failed: {}\n", d);
      // Switched off means no proxy: otherwise the next figure would be void.
      if (int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort); fd >= 0) {
        close(fd);
        fmt::print("bench_program: the proxy still answers after Disable\n");
        return 1;
      }
    }
    std::string err;
    auto ms = program.TimedEnable(&err);
    if (!ms) {
      fmt::print("bench_program: enable failed: {}\n{}\n", err, net.Debug());
      return 1;
    }
    if (!err.empty())
      fmt::print("  enable {}: the proxy worked but the call said: {}\n", i + 1, err);
    if (i == 0)
      firstEnable = *ms;
    else
      enableMs.Add(*ms);
    fmt::print("  enable {}: {:.0f} ms to a working proxy{}\n", i + 1, *ms,
               i == 0 ? " (registers the account)" : "");
  }

  Series idleMiB, idle500MiB, idleWakeups, idleThreads, shutdownMs;
  Series single, parallel, ttfb, singleDelay;
  Series ourTtfbMs, refTtfbMs, ttfbCpuUs, ttfbSwitches;
  Series curlTtfbMany, curlOurTtfbMs, curlRefTtfbMs;
  Series ourCpu, refCpuPerGiB, upload;
  Series curlRatio, curlRatioDelay, curlTtfb, curlOurCpu, curlRefCpu;
  Series curlHttpRatio, curlHttpRatioDelay;
  std::vector<std::string> curlLines;
  // The processes alone: the program against the reference's wireguard-go
  // (the clients reading are the same on both sides and not counted).
  auto oursCpu = [pid] { return ProcessCpuSeconds(pid); };
  auto refCpu = [&net] { return ProcessCpuSeconds(net.RefWireguardPid()); };
  constexpr double kGiBPerGB = 1.073741824;
  // curl through the proxy and over the reference interface, one each.
  auto curlPair = [&](const char* what, Series& ratioSeries, bool first) {
    const std::string url = fmt::format("http://{}:{}/", kSourceAddr, kHttpSourcePort);
    auto o = CurlDownload(url, fmt::format("socks5://127.0.0.1:{}", kProxyPort), "", pid);
    auto r = CurlDownload(url, "", net.RefNamespace(), net.RefWireguardPid());
    // The same through the HTTP proxy port (a browser's plain http:// fetch).
    auto h = CurlDownload(url, fmt::format("http://127.0.0.1:{}", kProxyPort), "", pid);
    if (h.ok && r.ok) {
      (first ? curlHttpRatio : curlHttpRatioDelay).Add(r.mbps > 0 ? h.mbps / r.mbps : 0);
      fmt::print("  curl {} through the HTTP proxy: {:.0f} Mbit/s, first byte {:.2f} ms\n", what,
                 h.mbps, h.first_byte_ms);
    } else if (!h.ok) {
      fmt::print("  curl {} through the HTTP proxy: {}\n", what, h.error);
    }
    if (!o.ok || !r.ok) {
      fmt::print("  curl {}: {}{}\n", what, o.error, r.error);
      return;
    }
    const double gib = 1024.0 * 1024 * 1024;
    ratioSeries.Add(r.mbps > 0 ? o.mbps / r.mbps : 0);
    if (first) {
      curlTtfb.Add(r.first_byte_ms > 0 ? o.first_byte_ms / r.first_byte_ms : 0);
      curlOurCpu.Add(o.cpu_s / (o.bytes / gib));
      curlRefCpu.Add(r.cpu_s / (r.bytes / gib));
    }
    curlLines.push_back(fmt::format(
        "curl {}: {:.0f} vs {:.0f} Mbit/s, first byte {:.2f} vs {:.2f} ms, CPU-s/GiB program "
        "{:.2f} vs wireguard-go {:.2f}, load {}",
        what, o.mbps, r.mbps, o.first_byte_ms, r.first_byte_ms, o.cpu_s / (o.bytes / gib),
        r.cpu_s / (r.bytes / gib), LoadAverage()));
    fmt::print("  {}\n", curlLines.back());
    std::fflush(stdout);
  };
  auto proxyConns = [](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort);
      if (fd >= 0) fds.push_back(fd);
    }
    return fds;
  };
  auto refConns = [&net](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int s = net.RefSocket();
      int fd = s < 0 ? -1 : ConnectTcp(s, kSourceAddr, kSourcePort);
      if (fd >= 0) fds.push_back(fd);
    }
    return fds;
  };
  auto ratio = [](const Throughput& a, const Throughput& b) {
    return b.mbps > 0 ? a.mbps / b.mbps : 0;
  };

  for (int run = 0; run < runs; ++run) {
    if (Wanted("idle")) {
      std::this_thread::sleep_for(2s);  // let the last exchange's buffers go
      idleMiB.Add(ResidentKiB(pid) / 1024.0);
      idleThreads.Add(ThreadCount(pid));
      const long switches = ContextSwitches(pid);
      std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
      idleWakeups.Add(double(ContextSwitches(pid) - switches) / idleSeconds);
    }

    Throughput o1, r1, ou, ru, o8, r8;
    if (Wanted("single")) {
      o1 = DownloadOnSockets(proxyConns(1), warmup, window, oursCpu);
      r1 = DownloadOnSockets(refConns(1), warmup, window, refCpu);
      single.Add(ratio(o1, r1));
      ourCpu.Add(o1.cpu_s_per_gb * kGiBPerGB);
      refCpuPerGiB.Add(r1.cpu_s_per_gb * kGiBPerGB);
    }
    if (Wanted("upload")) {
      ou = UploadOnSockets(proxyConns(1), warmup, window, oursCpu);
      ru = UploadOnSockets(refConns(1), warmup, window, refCpu);
      upload.Add(ratio(ou, ru));
    }
    if (Wanted("curl")) curlPair("no added delay", curlRatio, true);
    if (Wanted("parallel")) {
      o8 = DownloadOnSockets(proxyConns(kParallel), warmup, window, oursCpu);
      r8 = DownloadOnSockets(refConns(kParallel), warmup, window, refCpu);
      parallel.Add(ratio(o8, r8));
    }

    std::vector<double> ours, ref, oursConnect, refConnect, socksTcp, socksGreeting, socksRequest;
    // The program's work per new connection: CPU time and how often its
    // threads were switched out (each one a wake-up on the way).
    const double cpu0 = ThreadsCpuSeconds(pid);
    const long switches0 = ContextSwitches(pid);
    for (int i = 0; Wanted("ttfb") && i < ttfbSamples; ++i) {
      if (auto fb = ProxyFirstByte()) {
        ours.push_back(fb->total);
        oursConnect.push_back(fb->connect);
        socksTcp.push_back(fb->socks.tcp_ms);
        socksGreeting.push_back(fb->socks.greeting_ms);
        socksRequest.push_back(fb->socks.request_ms);
      }
      if (auto fb = RefFirstByte(net)) {
        ref.push_back(fb->total);
        refConnect.push_back(fb->connect);
      }
    }
    double connCpuUs = 0, connSwitches = 0;
    if (!ours.empty()) {
      connCpuUs = (ThreadsCpuSeconds(pid) - cpu0) * 1e6 / double(ours.size());
      connSwitches = double(ContextSwitches(pid) - switches0) / double(ours.size());
      ttfbCpuUs.Add(connCpuUs);
      ttfbSwitches.Add(connSwitches);
    }
    if (!ours.empty() && !ref.empty()) {
      ourTtfbMs.Add(Median(ours));
      refTtfbMs.Add(Median(ref));
      ttfb.Add(Median(ref) > 0 ? Median(ours) / Median(ref) : 0);
    }
    // The same by curl's own clock, an HTTP fetch through the SOCKS5 port
    // against one over the reference interface.
    std::vector<double> curlOurs, curlRef;
    for (int i = 0; Wanted("ttfb") && i < curlTtfbSamples; ++i) {
      const std::string url = fmt::format("http://{}:{}/", kSourceAddr, kHttpSourcePort);
      if (auto ms = CurlFirstByteMs(url, fmt::format("socks5://127.0.0.1:{}", kProxyPort), ""))
        curlOurs.push_back(*ms);
      if (auto ms = CurlFirstByteMs(url, "", net.RefNamespace())) curlRef.push_back(*ms);
    }
    if (!curlOurs.empty() && !curlRef.empty()) {
      curlTtfbMany.Add(Median(curlOurs) / Median(curlRef));
      curlOurTtfbMs.Add(Median(curlOurs));
      curlRefTtfbMs.Add(Median(curlRef));
      fmt::print("  run {}: curl's first byte {:.2f} vs {:.2f} ms (median of {} each)\n", run + 1,
                 Median(curlOurs), Median(curlRef), curlOurs.size());
    }

    // Idle connections: each has carried a byte, then rests.
    int alive = 0;
    if (Wanted("connections")) {
      auto idle = proxyConns(kIdleConnections);
      for (int fd : idle)
        if (RequestBytes(fd, 1) && ReadBytes(fd, 1) == 1) ++alive;
      std::this_thread::sleep_for(2s);
      idle500MiB.Add(ResidentKiB(pid) / 1024.0);
      for (int fd : idle) close(fd);
    }

    fmt::print(
        "  run {} (load {}): single {:.0f} vs {:.0f} Mbit/s, 8 parallel {:.0f} vs {:.0f} Mbit/s, "
        "upload {:.0f} vs {:.0f} Mbit/s, first byte {:.2f} vs {:.2f} ms (connected after {:.2f} "
        "vs {:.2f} ms; through the proxy: TCP {:.2f}, greeting {:.2f}, request {:.2f} ms; {:.0f} "
        "us CPU and {:.1f} context switches of the program per connection), RSS idle {:.1f} "
        "MiB, with {} idle connections {:.1f} MiB, idle {:.1f} wake-ups/s, {:.0f} threads\n",
        run + 1, LoadAverage(), o1.mbps, r1.mbps, o8.mbps, r8.mbps, ou.mbps, ru.mbps, Median(ours),
        Median(ref), Median(oursConnect), Median(refConnect), Median(socksTcp),
        Median(socksGreeting), Median(socksRequest), connCpuUs, connSwitches,
        idleMiB.v.empty() ? 0 : idleMiB.v.back(), alive,
        idle500MiB.v.empty() ? 0 : idle500MiB.v.back(),
        idleWakeups.v.empty() ? 0 : idleWakeups.v.back(),
        idleThreads.v.empty() ? 0 : idleThreads.v.back());
    std::fflush(stdout);
  }

  const std::string delayErr = Wanted("delay") ? net.SetDelay(25) : std::string();
  if (!delayErr.empty()) {
    fmt::print("bench_program: {}\n", delayErr);
  } else if (Wanted("delay")) {
    for (int run = 0; run < runs; ++run) {
      long d0 = UdpReceiveDrops();
      auto o = DownloadOnSockets(proxyConns(1), warmup, window, oursCpu);
      long d1 = UdpReceiveDrops();
      auto r = DownloadOnSockets(refConns(1), warmup, window, refCpu);
      long d2 = UdpReceiveDrops();
      singleDelay.Add(ratio(o, r));
      fmt::print(
          "  run {} with 50 ms RTT (load {}): single {:.0f} vs {:.0f} Mbit/s (UDP drops {} vs "
          "{})\n",
          run + 1, LoadAverage(), o.mbps, r.mbps, d1 - d0, d2 - d1);
      std::fflush(stdout);
      curlPair("50 ms RTT", curlRatioDelay, false);
    }
  }
  // Shutdown with work in flight: the running program first, then fresh
  // starts (the account is registered by now).
  for (int run = 0; Wanted("shutdown") && run < runs; ++run) {
    RunningProgram again;
    RunningProgram& p = run == 0 ? program : again;
    if (run > 0) {
      std::filesystem::remove(program.Log());  // the next start prints its address there
      std::string err;
      std::string e = again.Start(net, DV_PROGRAM);
      if (!e.empty() || !again.TimedEnable(&err)) {
        fmt::print("  shutdown run {}: could not start and switch on the program: {} {}\n", run + 1,
                   e, err);
        continue;
      }
    }
    std::string err;
    const std::string load = LoadAverage();
    if (auto ms = TimedShutdown(p, &err)) {
      shutdownMs.Add(*ms);
      fmt::print(
          "  shutdown run {} (load {}): {:.0f} ms with {} downloads and a diagnostics run "
          "in flight{}\n",
          run + 1, load, *ms, kParallel, err.empty() ? "" : " (" + err + ")");
    } else {
      fmt::print("  shutdown run {} (load {}): {}\n", run + 1, load, err);
    }
    std::fflush(stdout);
  }

  fmt::print("program, ratios against the reference path (median, min, max over {} runs):\n", runs);
  fmt::print("  single download through SOCKS5, no added delay: {}\n", single.Text());
  fmt::print("  single download through SOCKS5, 50 ms RTT:      {}\n", singleDelay.Text());
  fmt::print("  8 parallel downloads:                            {}\n", parallel.Text());
  fmt::print("  time to first byte of a new connection:          {}\n", ttfb.Text());
  fmt::print("    (ours {} ms, reference {} ms)\n", ourTtfbMs.Text(), refTtfbMs.Text());
  fmt::print("    program per new connection: {} us CPU, {} context switches\n",
             ttfbCpuUs.Text("{:.0f}"), ttfbSwitches.Text("{:.1f}"));
  fmt::print("    by curl's clock (HTTP through SOCKS5):       {}\n", curlTtfbMany.Text());
  fmt::print("    (ours {} ms, reference {} ms)\n", curlOurTtfbMs.Text(), curlRefTtfbMs.Text());
  fmt::print("  one upload through SOCKS5:                        {}\n", upload.Text());
  fmt::print("  CPU seconds per GiB, single download: program {}\n", ourCpu.Text());
  fmt::print("                                  wireguard-go {}\n", refCpuPerGiB.Text());
  fmt::print("the browser's way (curl through SOCKS5, HTTP source, {:.0f} MiB per transfer):\n",
             curlMiB);
  fmt::print("  throughput, no added delay:                      {}\n", curlRatio.Text());
  fmt::print("  throughput, 50 ms RTT:                           {}\n", curlRatioDelay.Text());
  fmt::print("  through the HTTP proxy port, no added delay:     {}\n", curlHttpRatio.Text());
  fmt::print("  through the HTTP proxy port, 50 ms RTT:          {}\n", curlHttpRatioDelay.Text());
  fmt::print("  curl's time to first byte:                       {}\n", curlTtfb.Text());
  fmt::print("  CPU seconds per GiB: program {}\n", curlOurCpu.Text());
  fmt::print("                  wireguard-go {}\n", curlRefCpu.Text());
  fmt::print("program, absolute:\n");
  fmt::print("  Enable to a working proxy: median {} ms; first (registering) {:.0f} ms\n",
             enableMs.Text("{:.0f}"), firstEnable);
  fmt::print("  resident memory idle while connected:            {} MiB (target < 40)\n",
             idleMiB.Text("{:.1f}"));
  fmt::print("  resident memory with {} idle connections:       {} MiB (target < 80)\n",
             kIdleConnections, idle500MiB.Text("{:.1f}"));
  fmt::print("  wake-ups per second, connected and idle:         {}\n", idleWakeups.Text("{:.1f}"));
  fmt::print("  threads, connected and idle:                     {}\n", idleThreads.Text("{:.0f}"));
  fmt::print("  shutdown with work in flight:                    {} ms (target < 3000)\n",
             shutdownMs.Text("{:.0f}"));
  return 0;
}
