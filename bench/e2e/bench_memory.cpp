// The whole program's resident memory (see program_run.h), switched on in
// the simulated WARP service:
//   - connected and idle;
//   - with 500 idle connections through the local proxy, each of which has
//     carried a byte;
//   - with 1,000 clients that stop reading in the middle of a download
//     (each reads DV_BENCH_STALL_READ bytes, default 512 KiB, of a 1 GiB
//     download and then reads nothing more, with a small socket buffer of
//     its own as a stalled browser tab would have), once the program has
//     taken all it will take;
//   - a few seconds after those clients have closed their connections.
// Every figure is taken DV_BENCH_RUNS times (default 3) and printed as its
// median with its minimum, maximum and the load average of each run.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "netbench.h"
#include "program_run.h"

namespace {

using namespace dovrelinth::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 500;

double ResidentMiB(pid_t pid) { return static_cast<double>(ResidentKiB(pid)) / 1024.0; }

// Waits until the resident memory has stopped growing (two samples a second
// apart within 1 MiB), at most limit; the last sample.
double SettledMiB(pid_t pid, std::chrono::seconds limit) {
  double last = ResidentMiB(pid);
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    std::this_thread::sleep_for(1s);
    double now = ResidentMiB(pid);
    if (now - last < 1.0) return now;
    last = now;
  }
  return last;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

}  // namespace

int main() {
  Network net;
  RunningProgram program;
  if (auto end = StartProgramBench("bench_memory", net, program)) return *end;
  const int runs = static_cast<int>(EnvDouble("DV_BENCH_RUNS", 3));
  const int stalledCount = static_cast<int>(EnvDouble("DV_BENCH_STALLED", 1000));
  const auto stallRead =
      static_cast<unsigned long long>(EnvDouble("DV_BENCH_STALL_READ", 512 << 10));
  std::string err;
  if (!program.TimedEnable(&err)) {
    fmt::print("bench_memory: enable failed: {}\n{}\n", err, net.Debug());
    return 1;
  }
  const pid_t pid = program.Pid();

  Series idle, idle500, stalled, perStalled, afterClose, kept;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(3s);  // let the last exchange's buffers go
    const double base = ResidentMiB(pid);
    idle.Add(base);

    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
      int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort);
      if (fd < 0) continue;
      fds.push_back(fd);
      if (!RequestBytes(fd, 1) || ReadBytes(fd, 1) != 1)
        fmt::print("  an idle connection failed\n");
    }
    const std::size_t idleOpen = fds.size();
    std::this_thread::sleep_for(2s);
    idle500.Add(ResidentMiB(pid));
    CloseAll(fds);
    std::this_thread::sleep_for(3s);

    const double before = ResidentMiB(pid);
    int reading = 0;
    for (int i = 0; i < stalledCount; ++i) {
      int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort);
      if (fd < 0) continue;
      // A small buffer of its own, so that it is the program, not this
      // side's kernel, that holds what the source sends on.
      int small = 32 << 10;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      fds.push_back(fd);
      if (RequestBytes(fd, 1ull << 30) && ReadBytes(fd, stallRead) == stallRead) ++reading;
    }
    const double full = SettledMiB(pid, 120s);
    stalled.Add(full);
    perStalled.Add(reading > 0 ? (full - before) * 1024.0 / reading : 0);
    CloseAll(fds);
    std::this_thread::sleep_for(3s);
    const double after = SettledMiB(pid, 10s);
    afterClose.Add(after);
    kept.Add(after - before);

    fmt::print(
        "  run {} (load {}): idle {:.1f} MiB, {} idle connections {:.1f} MiB, {} stalled "
        "downloads {:.1f} MiB (from {:.1f}), after they closed {:.1f} MiB\n",
        run + 1, LoadAverage(), base, idleOpen, idle500.v.back(), reading, full, before, after);
    std::fflush(stdout);
  }
  (void)program.Post("api/disable");

  fmt::print("program, resident memory in MiB (median, min, max over {} runs):\n", runs);
  fmt::print("  connected and idle:                      {} (target < 40)\n", idle.Text("{:.1f}"));
  fmt::print("  with {} idle connections:               {} (target < 80)\n", kIdleConnections,
             idle500.Text("{:.1f}"));
  fmt::print("  with {} clients stalled mid-download:   {} (target < 200)\n", stalledCount,
             stalled.Text("{:.1f}"));
  fmt::print("    KiB held per stalled client:           {}\n", perStalled.Text("{:.1f}"));
  fmt::print("  3 s after those clients closed:          {}\n", afterClose.Text("{:.1f}"));
  fmt::print("    kept of what they took:                {}\n", kept.Text("{:.1f}"));
  return 0;
}
