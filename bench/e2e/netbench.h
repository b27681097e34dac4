#pragma once
// The network of the end-to-end benchmarks, built on the simulated WARP
// service (tests/e2e/warp_sim.h): the benchmark process lives in the
// service's namespace, where the data source listens on 1.1.1.1 behind the
// service's wireguard-go. The reference path is a wireguard-go client
// interface with the kernel's TCP in a namespace of its own ("ref"), joined
// to ours by a veth pair. A UDP relay process sits between every WireGuard
// client and the service, with an adjustable delay:
//
//   ref ns: kernel TCP -> wireguard-go 172.16.0.3 -> 192.168.79.1:2409 -+
//   ours:   our device 172.16.0.4 ------------------> 127.0.0.1:2410 ---+-> relay ->
//   127.0.0.1:51820 program (engine) --------------> 162.159.x.y:2408,... (reserved) ---+
//   (service's wireguard-go)
//
// Linux, root only. Everything is torn down by the destructor.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "warp_sim.h"

namespace dovrelinth::bench {

inline constexpr const char* kSourceAddr = "1.1.1.1";
inline constexpr int kSourcePort = 9000;
inline constexpr int kHttpSourcePort = 9080;  // the HTTP source, for curl
inline constexpr const char* kRefRelay = "192.168.79.1:2409";
inline constexpr const char* kOwnRelay = "127.0.0.1:2410";
inline constexpr const char* kServiceWg = "127.0.0.1:51820";
inline constexpr const char* kRefServiceWg = "192.168.79.1:51820";
inline constexpr const char* kOwnAddr = "172.16.0.4";

// A child process; killed (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  Child() = default;
  // Starts argv; when wait_ready, waits (up to 20 s) for a "ready" line on
  // its standard output. Everything else it prints goes to log_path.
  std::string Start(const std::vector<std::string>& argv, const std::string& log_path,
                    bool wait_ready);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Stop();
  pid_t Pid() const { return pid_; }
  // The process has been waited for elsewhere.
  void Forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

using e2e::Sh;

// CPU seconds (user + system) a process has used so far.
double ProcessCpuSeconds(pid_t pid);
// CPU seconds of this process, and of the calling thread.
double SelfCpuSeconds();
double ThreadCpuSeconds();
// CPU seconds of the live threads of a process, to the nanosecond (threads
// that have ended are not counted): for short spans of work.
double ThreadsCpuSeconds(pid_t pid);
// Resident memory of a process in KiB (VmRSS).
long ResidentKiB(pid_t pid);
// Context switches (voluntary and not) of all the threads of a process so
// far: how often it was woken up, give or take a preemption.
long ContextSwitches(pid_t pid);
// UDP datagrams dropped for want of receive buffer in this process's
// namespace so far (the kernel's RcvbufErrors counter).
long UdpReceiveDrops();
// "load average over 1 minute" as printed by the kernel.
std::string LoadAverage();

class Network {
 public:
  // Call first thing in main, before any other thread starts. Empty when
  // the network is up, else why it cannot be built.
  std::string Start();
  ~Network();

  // (Re)starts the relay with this delay in each direction.
  std::string SetDelay(int one_way_ms);
  // Adds a peer (base64 public key) with one tunnel address to the service.
  std::string AddServicePeer(const std::string& pub_b64, const std::string& addr);
  // Points the reference client at the relay (true) or at the service
  // directly (false).
  std::string RefViaRelay(bool via_relay);
  // A TCP socket in the reference namespace (-1 on failure).
  int RefSocket();
  // (Re)starts the HTTP source on kHttpSourcePort, answering every request
  // with this many bytes.
  std::string StartHttpSource(unsigned long long bytes);
  // The reference namespace's name (for "ip netns exec").
  const std::string& RefNamespace() const { return refNs_; }
  pid_t RefWireguardPid() const { return refWg_.Pid(); }
  // Base64 public key of the service.
  const std::string& ServicePub() const { return servicePub_; }
  const std::string& Dir() const { return sim_.Dir(); }
  std::string Debug() const;

 private:
  e2e::WarpSim sim_;
  std::string servicePub_, refNs_, refIface_;
  Child source_, httpSource_, relay_, refWg_;
  int delay_ = -1;
};

// ---- measuring ----

// Connects a TCP socket (made by the caller, or a new one when fd < 0) to
// addr:port; -1 on failure.
int ConnectTcp(int fd, const std::string& addr, int port, int timeout_ms = 10000);
// Where the time of a SOCKS5 connection goes, in milliseconds: the TCP
// connection to the proxy, the greeting answered, the request answered (the
// proxy's dial through the tunnel).
struct Socks5Times {
  double tcp_ms = 0, greeting_ms = 0, request_ms = 0;
};
// A connection to the data source through a local SOCKS5 proxy (CONNECT by
// address, as a browser with a remote-DNS-less setup does); -1 on failure.
// times, when given, gets the time of each step.
int Socks5Connect(int proxy_port, const std::string& addr, int port, Socks5Times* times = nullptr);
// Asks the data source for n bytes.
bool RequestBytes(int fd, unsigned long long n);
// Reads until n bytes or an error; the count read.
unsigned long long ReadBytes(int fd, unsigned long long n);

struct Throughput {
  double mbps = 0;          // megabits per second over the window
  double cpu_s_per_gb = 0;  // as sampled by the caller's CPU function, per 10^9 bytes
  double seconds = 0;
};

// Runs streams that each add what they read to *counter until *stop, and
// measures the byte rate over window seconds after warmup seconds. cpu()
// is sampled at both ends of the window.
Throughput MeasureRate(std::atomic<uint64_t>* counter, double warmup, double window,
                       const std::function<double()>& cpu);

// Kernel-socket downloads: streams connected fds read "forever" until the
// measurement ends; then they are shut down and closed.
Throughput DownloadOnSockets(const std::vector<int>& fds, double warmup, double window,
                             const std::function<double()>& cpu);

// Uploads: each connected fd (asked for 0 bytes: the source is then a
// sink) is written to as fast as it takes it until the measurement ends.
// The rate counts bytes the kernel accepted; with constant buffering in
// the steady state that is the rate the path carries.
Throughput UploadOnSockets(const std::vector<int>& fds, double warmup, double window,
                           const std::function<double()>& cpu);

// One download with curl, as a browser-like client: GET url (through
// proxy when it is not empty: a proxy URL such as "socks5://127.0.0.1:PORT"
// or "http://127.0.0.1:PORT"; in namespace netns
// when that is not empty). CPU seconds of the process pid over the
// transfer go to cpu_s.
struct CurlResult {
  bool ok = false;
  double mbps = 0;           // bytes over the whole transfer, as curl counts them
  double first_byte_ms = 0;  // curl's time_starttransfer
  double bytes = 0;
  double cpu_s = 0;
  std::string error;
};
CurlResult CurlDownload(const std::string& url, const std::string& proxy, const std::string& netns,
                        pid_t pid);

// curl's time to the first byte of the answer to GET url (proxy and netns
// as for CurlDownload), in milliseconds; nullopt when it failed. curl stops
// at the head (the body is larger than it is allowed to fetch).
std::optional<double> CurlFirstByteMs(const std::string& url, const std::string& proxy,
                                      const std::string& netns);

double Median(std::vector<double> v);

// A number from the environment, or def when it is unset or empty.
double EnvDouble(const char* name, double def);

// A figure measured several times, with the load average at each.
struct Series {
  std::vector<double> v;
  std::vector<std::string> loads;
  void Add(double x);
  // "median (min a, max b; load l1 l2 ...)", each number in fmtOne.
  std::string Text(const char* fmtOne = "{:.2f}") const;
};

}  // namespace dovrelinth::bench
