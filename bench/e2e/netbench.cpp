/*
 * Runs the measured side of the end-to-end benchmarks. Child starts a helper process and can wait
 * for its "ready" line. Network first starts the simulated service, then a reference WireGuard
 * peer in its own network namespace (joined by a veth pair), then the TCP source and the delaying
 * relay; it must be started before SetDelay, RefViaRelay or RefSocket are used. The measuring
 * functions open direct or SOCKS5 connections and drive one thread per socket into a shared byte
 * counter, which MeasureRate samples together with a CPU clock. The /proc readers supply the CPU,
 * memory, context-switch and UDP-drop figures.
 */
#include "netbench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#ifndef DV_BENCH_HELPER
#error "DV_BENCH_HELPER must name the helper executable"
#endif

namespace dovrelinth::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stops any earlier child first, so one Child holds at most one pid. Returns an empty string on
// success, otherwise a message. With wait_ready the child's stdout goes to a pipe that is read
// until "ready\n" appears; without it, stdout goes to the log as well.
std::string Child::Start(const std::vector<std::string>& argv, const std::string& log_path,
                         bool wait_ready) {
  Stop();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Never outlive the benchmark.
  pid_t pid = e2e::Spawn(
      argv, {.out_fd = wait_ready ? fds[1] : log, .err_fd = log, .die_with_parent = true});
  // The parent must drop its copy of the pipe's write end, or read would never see end of file
  // after the child exits and would wait until the deadline instead.
  if (log >= 0) close(log);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return "fork failed";
  }
  pid_ = pid;
  std::string err;
  if (wait_ready) {
    std::string line;
    pollfd pfd{fds[0], POLLIN, 0};
    auto until = Clock::now() + 20s;
    // Output is collected because "ready\n" can arrive split across reads. Each poll gets only the
    // time left before the 20 s deadline, so the whole wait stays bounded.
    while (line.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        err = argv[0] + " did not get ready";
        break;
      }
      char c[256];
      ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) {
        err = argv[0] + " ended before it was ready (see " + log_path + ")";
        break;
      }
      line.append(c, n);
    }
  }
  close(fds[0]);
  // A child that failed to get ready is stopped, so that no half-started process keeps its ports.
  if (!err.empty()) Stop();
  return err;
}

void Child::Stop() { e2e::StopChild(pid_); }

// The command name in parentheses may itself contain spaces or ')', so parsing starts after the
// last ')'; the text two characters later is field 3. utime and stime are clock ticks: 250 + 50
// ticks at 100 ticks/s gives 3.0 s. Returns 0 if the file could not be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the command: state is field 3; utime and stime are fields 14, 15.
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {
// User and system time are added; the microseconds are summed before dividing, so 1 s + 600000 us
// and 0 s + 500000 us give 2.1 s.
double Seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
}  // namespace

double SelfCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return Seconds(r);
}

// RUSAGE_THREAD counts only the calling thread, unlike SelfCpuSeconds.
double ThreadCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return Seconds(r);
}

// A line such as "VmRSS:    12345 kB" gives 12345, because stol skips the leading blanks and stops
// at " kB". Returns -1 when there is no such line, as for a process that has ended.
long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The substring match takes both the voluntary and the nonvoluntary counter of every thread. If
// the task directory cannot be opened, ec is set, the loop does nothing and 0 is returned.
long ContextSwitches(pid_t pid) {
  namespace fs = std::filesystem;
  long n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        n += std::stol(line.substr(line.find(':') + 1));
  }
  return n;
}

// Sums the on-CPU time of every thread from schedstat; 1.5e9 ns gives 1.5 s.
double ThreadsCpuSeconds(pid_t pid) {
  namespace fs = std::filesystem;
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The first field: nanoseconds on a CPU.
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}

// thread-self shows the network namespace of the calling thread. The Udp section is a line of
// names followed by a line of values, matched by position. Returns -1 if the counter is not found.
long UdpReceiveDrops() {
  std::ifstream f("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(f, names)) {
    if (names.rfind("Udp:", 0) != 0 || !std::getline(f, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

// Returns the first field, the one-minute load average, as the text the kernel printed.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

// ---- the network ----

std::string Network::Start() {
  signal(SIGPIPE, SIG_IGN);  // the measured streams are cut off at the end
  // Start builds the setup step by step and returns the first failure as text. What it has already
  // set up is torn down by the destructor, which removes the namespace only once refNs_ has been
  // named.
  e2e::WarpSimOptions opts;
  opts.openEndpoints.clear();  // the relay below plays the edge, at full speed
  if (auto why = sim_.Start(opts); !why.empty()) return why;
  for (const char* tool : {"wireguard-go", "wg", "ip"})
    if (Sh(std::string("command -v ") + tool) != 0) return std::string(tool) + " is not installed";
  std::ifstream(sim_.Dir() + "/wg.pub") >> servicePub_;
  if (servicePub_.empty()) return "no public key of the service";

  const std::string d = sim_.Dir();
  // The pid in both names keeps concurrent runs apart. The interface suffix is reduced modulo
  // 100000 so that "dvbrw" plus at most five digits stays within the kernel's interface-name
  // limit.
  refNs_ = fmt::format("dvbref{}", getpid());
  refIface_ = fmt::format("dvbrw{}", getpid() % 100000);
  std::string out;
  // Runs one shell command. It returns "failed: command: output" on a nonzero exit and an empty
  // string otherwise; out is reused across calls.
  auto must = [&](const std::string& cmd) -> std::string {
    if (Sh(cmd, &out) != 0) return "failed: " + cmd + ": " + out;
    return {};
  };
  std::string err;
  for (const std::string& cmd :
       {fmt::format("ip netns add {}", refNs_),
        fmt::format("ip link add dvbr0 type veth peer name dvbr1 netns {}", refNs_),
        std::string("ip addr add 192.168.79.1/24 dev dvbr0"), std::string("ip link set dvbr0 up"),
        fmt::format("ip -n {} link set lo up", refNs_),
        fmt::format("ip -n {} addr add 192.168.79.2/24 dev dvbr1", refNs_),
        fmt::format("ip -n {} link set dvbr1 up", refNs_),
        fmt::format("wg genkey > {0}/ref.key && wg pubkey < {0}/ref.key > {0}/ref.pub", d)})
    if (!(err = must(cmd)).empty()) return err;

  setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  // wireguard-go prints no "ready" line, so readiness is checked below by polling for the
  // interface every 50 ms, for up to 20 s.
  err = refWg_.Start({"ip", "netns", "exec", refNs_, "wireguard-go", "-f", refIface_},
                     d + "/ref-wg.log", false);
  if (!err.empty()) return err;
  auto until = Clock::now() + 20s;
  while (Sh(fmt::format("ip -n {} link show {}", refNs_, refIface_)) != 0) {
    if (Clock::now() > until) return "the reference wireguard-go did not start";
    std::this_thread::sleep_for(50ms);
  }
  std::string refPub;
  std::ifstream(d + "/ref.pub") >> refPub;
  for (const std::string& cmd :
       {fmt::format("ip netns exec {} wg set {} private-key {}/ref.key peer {} endpoint {} "
                    "allowed-ips 1.1.1.1/32,1.0.0.1/32",
                    refNs_, refIface_, d, servicePub_, kRefServiceWg),
        fmt::format("ip -n {} addr add 172.16.0.3/32 dev {}", refNs_, refIface_),
        fmt::format("ip -n {} link set {} mtu 1280 up", refNs_, refIface_),
        fmt::format("ip -n {} route add 1.1.1.1/32 dev {}", refNs_, refIface_),
        fmt::format("ip -n {} route add 1.0.0.1/32 dev {}", refNs_, refIface_)})
    if (!(err = must(cmd)).empty()) return err;
  if (!(err = AddServicePeer(refPub, "172.16.0.3")).empty()) return err;

  err = source_.Start({DV_BENCH_HELPER, "serve", fmt::format("0.0.0.0:{}", kSourcePort)},
                      d + "/source.log", true);
  if (!err.empty()) return err;
  // The relay is started at zero delay so that every relay port exists from the start.
  return SetDelay(0);
}

// Any earlier HTTP source is stopped by Child::Start, so each call sets a new byte count for all
// later requests.
std::string Network::StartHttpSource(unsigned long long bytes) {
  return httpSource_.Start(
      {DV_BENCH_HELPER, "http", fmt::format("0.0.0.0:{}", kHttpSourcePort), std::to_string(bytes)},
      sim_.Dir() + "/http-source.log", true);
}

// Deleting dvbr0 also removes its peer inside the namespace; nothing is deleted when Start never
// named refNs_.
Network::~Network() {
  httpSource_.Stop();
  source_.Stop();
  relay_.Stop();
  refWg_.Stop();
  if (!refNs_.empty()) {
    Sh("ip link del dvbr0");
    Sh("ip netns del " + refNs_);
  }
}

// The restart is skipped when the delay is unchanged and the relay is running. The two plain pairs
// forward unchanged, while the six anycast endpoints stamp the reserved bytes. delay_ changes only
// on success, so after a failure the next call retries. With 20 ms the round trip grows by 40 ms.
std::string Network::SetDelay(int one_way_ms) {
  if (one_way_ms == delay_ && relay_.Pid() > 0) return {};
  relay_.Stop();
  std::vector<std::string> argv = {DV_BENCH_HELPER, "relay"};
  const std::string ms = std::to_string(one_way_ms);
  for (const char* listen : {kRefRelay, kOwnRelay})
    argv.insert(argv.end(), {listen, kServiceWg, ms, "-"});
  // The service's anycast endpoints, for the program's engine: the client
  // id "DCI4" of the simulated registration gives the reserved bytes.
  for (const char* listen : {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
                             "162.159.192.1:500", "162.159.192.1:4500", "162.159.192.1:1701"})
    argv.insert(argv.end(), {listen, kServiceWg, ms, "0c2238"});
  auto err = relay_.Start(argv, sim_.Dir() + "/relay.log", true);
  if (err.empty()) delay_ = one_way_ms;
  return err;
}

// Admits the key for addr/32 on the service interface and routes that address into it; "replace"
// lets a repeated call succeed.
std::string Network::AddServicePeer(const std::string& pub_b64, const std::string& addr) {
  std::string out;
  for (const std::string& cmd :
       {fmt::format("wg set {} peer {} allowed-ips {}/32", sim_.Iface(), pub_b64, addr),
        fmt::format("ip route replace {}/32 dev {}", addr, sim_.Iface())})
    if (Sh(cmd, &out) != 0) return "failed: " + cmd + ": " + out;
  return {};
}

// Switches the reference peer between the relay, which adds the delay, and the service endpoint
// directly.
std::string Network::RefViaRelay(bool via_relay) {
  std::string out;
  auto cmd = fmt::format("ip netns exec {} wg set {} peer {} endpoint {}", refNs_, refIface_,
                         servicePub_, via_relay ? kRefRelay : kRefServiceWg);
  if (Sh(cmd, &out) != 0) return "failed: " + cmd + ": " + out;
  return {};
}

// setns changes only the calling thread, so a throwaway thread enters the reference namespace and
// the caller's namespace stays as it was. The socket stays in the reference namespace after the
// thread ends. Returns -1 if the namespace file cannot be opened or setns fails; join makes the
// write to fd visible.
int Network::RefSocket() {
  int fd = -1;
  std::thread([&] {
    int ns = open(("/var/run/netns/" + refNs_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    // Only this short-lived thread changes namespace; the socket keeps it.
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    close(ns);
  }).join();
  return fd;
}

std::string Network::Debug() const { return sim_.Debug(); }

// ---- measuring ----

int ConnectTcp(int fd, const std::string& addr, int port, int timeout_ms) {
  // A negative fd gets a fresh socket in the current namespace; otherwise the given socket, for
  // example from RefSocket, is used and is closed if connect fails. 2500 ms becomes {2 s, 500000
  // us}; on Linux SO_SNDTIMEO also bounds connect.
  if (fd < 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {
// Retries short writes; a zero or failing write gives false.
bool WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// An early end of file or a read error, including a receive timeout, gives false.
bool ReadExact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

// The greeting offers version 5 with only the no-authentication method. The request is CONNECT to
// an IPv4 address with the port in network byte order, so 8080 becomes 0x1F 0x90. A 10-byte reply
// is expected, that is, one with an IPv4 bound address, and byte 1 must be 0. The three times
// split connect, greeting and request.
int Socks5Connect(int proxy_port, const std::string& addr, int port, Socks5Times* times) {
  const auto t0 = Clock::now();
  int fd = ConnectTcp(-1, "127.0.0.1", proxy_port);
  if (fd < 0) return -1;
  const auto t1 = Clock::now();
  uint8_t hello[3] = {5, 1, 0};
  uint8_t reply[10];
  uint8_t req[10] = {
      5, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  inet_pton(AF_INET, addr.c_str(), req + 4);
  if (!WriteAll(fd, hello, 3) || !ReadExact(fd, reply, 2) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  const auto t2 = Clock::now();
  if (!WriteAll(fd, req, sizeof req) || !ReadExact(fd, reply, 10) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  if (times) {
    using Ms = std::chrono::duration<double, std::milli>;
    times->tcp_ms = Ms(t1 - t0).count();
    times->greeting_ms = Ms(t2 - t1).count();
    times->request_ms = Ms(Clock::now() - t2).count();
  }
  return fd;
}

// The helper's serve protocol is a decimal count and a newline; 0 turns the source into a sink.
bool RequestBytes(int fd, unsigned long long n) {
  std::string line = std::to_string(n) + "\n";
  return WriteAll(fd, line.data(), line.size());
}

// Returns the bytes actually read, which is less than n after end of file, an error or a timeout.
unsigned long long ReadBytes(int fd, unsigned long long n) {
  std::vector<char> buf(1 << 16);
  unsigned long long got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf.data(), std::min<unsigned long long>(buf.size(), n - got));
    if (r <= 0) break;
    got += static_cast<unsigned long long>(r);
  }
  return got;
}

// Only the window after the warmup counts, because counter and CPU are both sampled at its start
// and end. Example: 250e6 bytes in 2 s gives 1000 Mbps; 0.5 CPU seconds over 0.25 GB gives 2 s/GB.
// With no bytes the CPU figure is 0.
Throughput MeasureRate(std::atomic<uint64_t>* counter, double warmup, double window,
                       const std::function<double()>& cpu) {
  auto start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::duration<double>(warmup));
  auto t0 = Clock::now();
  uint64_t b0 = counter->load();
  double c0 = cpu();
  std::this_thread::sleep_until(t0 + std::chrono::duration<double>(window));
  auto t1 = Clock::now();
  uint64_t b1 = counter->load();
  double c1 = cpu();
  Throughput t;
  t.seconds = std::chrono::duration<double>(t1 - t0).count();
  double bytes = static_cast<double>(b1 - b0);
  t.mbps = bytes * 8 / t.seconds / 1e6;
  t.cpu_s_per_gb = bytes > 0 ? (c1 - c0) / (bytes / 1e9) : 0;
  return t;
}

// Asking for 2^50 bytes keeps the source sending through the whole window. After the window,
// shutdown wakes readers blocked in read, and the sockets are closed only after join, so no thread
// reads a descriptor that is already closed.
Throughput DownloadOnSockets(const std::vector<int>& fds, double warmup, double window,
                             const std::function<double()>& cpu) {
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int fd : fds) {
    RequestBytes(fd, 1ull << 50);
    readers.emplace_back([fd, &counter, &stop] {
      std::vector<char> buf(1 << 18);
      while (!stop) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        counter += static_cast<uint64_t>(r);
      }
    });
  }
  auto t = MeasureRate(&counter, warmup, window, cpu);
  stop = true;
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& r : readers) r.join();
  for (int fd : fds) close(fd);
  return t;
}

// A count of 0 makes the helper a sink, and each writer pushes 256 KiB blocks until it is stopped.
Throughput UploadOnSockets(const std::vector<int>& fds, double warmup, double window,
                           const std::function<double()>& cpu) {
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int fd : fds) {
    RequestBytes(fd, 0);
    writers.emplace_back([fd, &counter, &stop] {
      std::vector<char> buf(1 << 18, 'u');
      while (!stop) {
        ssize_t w = write(fd, buf.data(), buf.size());
        if (w <= 0) break;
        counter += static_cast<uint64_t>(w);
      }
    });
  }
  auto t = MeasureRate(&counter, warmup, window, cpu);
  stop = true;
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& w : writers) w.join();
  for (int fd : fds) close(fd);
  return t;
}

// A curl command line with options, run inside netns when one is named and
// through proxy when one is given.
std::string CurlCommand(const std::string& netns, const std::string& options,
                        const std::string& proxy, const std::string& url) {
  std::string cmd;
  if (!netns.empty()) cmd = "ip netns exec " + netns + " ";
  cmd += "curl -sS " + options + " ";
  if (!proxy.empty()) cmd += "--proxy " + proxy + " ";
  return cmd + url;
}

// The -w text gives size, speed in bytes per second and time to first byte in seconds; 12.5e6 B/s
// becomes 100 Mbps. pid's CPU is taken across the whole curl run, setup included.
CurlResult CurlDownload(const std::string& url, const std::string& proxy, const std::string& netns,
                        pid_t pid) {
  const std::string cmd = CurlCommand(
      netns,
      "--max-time 120 -o /dev/null -w '%{size_download} %{speed_download} %{time_starttransfer}'",
      proxy, url);
  CurlResult r;
  const double c0 = ProcessCpuSeconds(pid);
  std::string out;
  const int rc = Sh(cmd, &out);
  r.cpu_s = ProcessCpuSeconds(pid) - c0;
  double speed = 0, start = 0;
  if (rc != 0 || std::sscanf(out.c_str(), "%lf %lf %lf", &r.bytes, &speed, &start) != 3) {
    r.error = fmt::format("curl failed ({}): {}", rc, out);
    return r;
  }
  r.ok = true;
  r.mbps = speed * 8 / 1e6;
  r.first_byte_ms = start * 1000;
  return r;
}

std::optional<double> CurlFirstByteMs(const std::string& url, const std::string& proxy,
                                      const std::string& netns) {
  // The first byte is the head's: --max-filesize ends the transfer there,
  // with exit code 63.
  const std::string cmd =
      CurlCommand(netns,
                  "--max-time 20 --max-filesize 1 -o /dev/null -w '%{http_code} "
                  "%{time_starttransfer}'",
                  proxy, url) +
      " 2>/dev/null";
  std::string out;
  const int rc = Sh(cmd, &out);
  int code = 0;
  double start = 0;
  // stderr is discarded so that out holds only the -w text. A status other than 200 or a zero time
  // counts as no measurement.
  if ((rc != 0 && rc != 63) || std::sscanf(out.c_str(), "%d %lf", &code, &start) != 2 ||
      code != 200 || start <= 0)
    return std::nullopt;
  return start * 1000;
}

// Takes a copy so that sorting leaves the caller's data alone. An even count averages the middle
// two: {4,1,3,2} gives 2.5. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An unset or empty variable gives def; text that is not a number gives 0 from atof.
double EnvDouble(const char* name, double def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : def;
}

// Each sample is stored with the load average of its moment, so noisy runs can be spotted.
void Series::Add(double x) {
  v.push_back(x);
  loads.push_back(LoadAverage());
}

// fmtOne is a format such as "{:.1f}" used for the median, min and max. {3,1,2} with "{}" gives "2
// (min 1, max 3; load …)", followed by the loads joined by spaces.
std::string Series::Text(const char* fmtOne) const {
  if (v.empty()) return "n/a";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::string loadText;
  for (const auto& l : loads) loadText += (loadText.empty() ? "" : " ") + l;
  return fmt::format("{} (min {}, max {}; load {})", fmt::format(fmt::runtime(fmtOne), Median(v)),
                     fmt::format(fmt::runtime(fmtOne), *lo), fmt::format(fmt::runtime(fmtOne), *hi),
                     loadText);
}

}  // namespace dovrelinth::bench
