// Local proxy benchmarks. Whole-path figures, each against a direct
// connection to the same loopback server in the same run:
//   - bulk throughput of one relayed connection (CONNECT tunnel),
//   - median time to first byte of a new connection (CONNECT and SOCKS5,
//     request and first payload byte sent together),
//   - memory of 1,000 idle relayed connections (clients and target server
//     live in a child process so that only the proxy is measured).
// Then Google Benchmark micro-benchmarks of the request parsing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "harness.h"
#include "proxy/direct_dialer.h"
#include "proxy/local_proxy.h"
#include "proxy/protocol.h"

namespace {

using namespace dovrelinth::proxy;
using namespace dovrelinth::proxy::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 1000;

std::string Socks5Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  int port = std::stoi(addr.substr(colon + 1));
  std::string host = addr.substr(0, colon);
  return Bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         Bytes({(port >> 8) & 0xff, port & 0xff});
}

long ReadStatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// ---- memory of idle relayed connections (child process holds the peers) ----

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  void Put(const std::string& s) {
    std::string line = s + "\n";
    (void)!write(w, line.data(), line.size());
  }
  std::string Get() {
    std::string s;
    char c;
    while (read(r, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
};

// Child: an echo server and kIdleConnections clients tunnelled through the
// proxy, kept open until the parent has measured.
[[noreturn]] void RunPeers(Pipe& toParent, Pipe& toChild) {
  TargetServer echo(TargetServer::Mode::kEcho);
  toParent.Put(echo.Addr());
  std::string proxyAddr = toChild.Get();
  std::vector<std::unique_ptr<Client>> clients;
  int ok = 0;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = Client::Connect(proxyAddr);
    if (!c) break;
    c->Send("CONNECT " + echo.Addr() + " HTTP/1.1\r\n\r\nx");
    if (c->Read(kConnectEstablished.size() + 1) == std::string(kConnectEstablished) + "x") ++ok;
    clients.push_back(std::move(c));
  }
  toParent.Put(std::to_string(ok));
  (void)toChild.Get();  // measured
  clients.clear();
  _exit(0);
}

struct MemoryFigures {
  int connections = 0;
  double heapPerConnKiB = 0, rssPerConnKiB = 0;
};

MemoryFigures MeasureIdleMemory(Pipe& toParent, Pipe& toChild) {
  MemoryFigures m;
  IoThreads io;
  LocalProxyOptions opts;
  opts.executor = io.Executor();
  auto srv = StartLocalProxyServer(0, MakeDirectDialer(), "", opts);
  if (!srv) {
    fmt::print(stderr, "start: {}\n", srv.error().Message());
    return m;
  }
  std::string echoAddr = toParent.Get();
  // One warm-up relay so that the runtime's one-time allocations are done.
  {
    auto c = Client::Connect((*srv)->Addr());
    c->Send("CONNECT " + echoAddr + " HTTP/1.1\r\n\r\nx");
    c->Read(kConnectEstablished.size() + 1);
    c->ShutdownWrite();
    c->ReadToEnd(5s);
  }
  std::this_thread::sleep_for(200ms);
  malloc_trim(0);
  auto heap0 = mallinfo2().uordblks;
  long rss0 = ReadStatusKiB("VmRSS:");
  toChild.Put((*srv)->Addr());
  m.connections = std::stoi(toParent.Get());
  std::this_thread::sleep_for(200ms);  // let the last relays settle into their reads
  auto heap1 = mallinfo2().uordblks;
  long rss1 = ReadStatusKiB("VmRSS:");
  toChild.Put("done");
  if (m.connections > 0) {
    m.heapPerConnKiB = double(heap1 - heap0) / 1024.0 / m.connections;
    m.rssPerConnKiB = double(rss1 - rss0) / m.connections;
  }
  (void)(*srv)->Close();
  return m;
}

// ---- throughput ----

double ThroughputMiBps(const std::string& via, const std::string& sinkAddr, std::size_t total) {
  auto c = Client::Connect(via.empty() ? sinkAddr : via);
  if (!c) return 0;
  if (!via.empty()) {
    c->Send("CONNECT " + sinkAddr + " HTTP/1.1\r\n\r\n");
    c->Read(kConnectEstablished.size());
  }
  std::string chunk(256 * 1024, 'b');
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) c->Send(chunk);
  c->ShutdownWrite();
  std::string reply = c->ReadToEnd(120s);  // the sink answers after the last byte
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (reply != "k") return 0;
  return double(total) / (1024.0 * 1024.0) / secs;
}

// ---- time to first byte of a new connection ----

double MedianTTFBMicros(const std::string& target, const std::string& preamble, int rounds,
                        std::size_t replyPrefix) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto c = Client::Connect(target);
    if (!c) continue;
    c->Send(preamble + "x");
    std::string got = c->Read(replyPrefix + 1, 10s);
    auto t1 = Clock::now();
    if (got.size() != replyPrefix + 1) continue;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void RunWholePath(Pipe& toParent, Pipe& toChild) {
  auto mem = MeasureIdleMemory(toParent, toChild);

  TargetServer sink(TargetServer::Mode::kSink, "k");
  TargetServer echo(TargetServer::Mode::kEcho);
  IoThreads io;
  LocalProxyOptions opts;
  opts.executor = io.Executor();
  auto srv = StartLocalProxyServer(0, MakeDirectDialer(), "", opts);
  if (!srv) return;
  const std::string proxy = (*srv)->Addr();

  constexpr std::size_t kBulk = 512u * 1024 * 1024;
  ThroughputMiBps("", sink.Addr(), kBulk / 8);  // warm-up
  double direct = 0, relayed = 0;
  for (int i = 0; i < 3; ++i) {  // best of three each, interleaved
    direct = std::max(direct, ThroughputMiBps("", sink.Addr(), kBulk));
    relayed = std::max(relayed, ThroughputMiBps(proxy, sink.Addr(), kBulk));
  }

  constexpr int kRounds = 500;
  std::string connectHead = "CONNECT " + echo.Addr() + " HTTP/1.1\r\n\r\n";
  MedianTTFBMicros(echo.Addr(), "", 50, 0);  // warm-up
  double ttfbDirect = MedianTTFBMicros(echo.Addr(), "", kRounds, 0);
  double ttfbConnect = MedianTTFBMicros(proxy, connectHead, kRounds, kConnectEstablished.size());
  double ttfbSocks = MedianTTFBMicros(proxy, Socks5Connect(echo.Addr()), kRounds, 2 + 10);
  (void)(*srv)->Close();

  fmt::print("local proxy, whole path over loopback (best of 3 / median of {}):\n", kRounds);
  fmt::print(
      "  throughput   direct {:8.1f} MiB/s  relayed {:8.1f} MiB/s  ratio {:.2f} (target >= 0.80)\n",
      direct, relayed, direct > 0 ? relayed / direct : 0.0);
  fmt::print(
      "  first byte   direct {:8.1f} us     CONNECT {:8.1f} us (+{:.3f} ms, x{:.2f})  "
      "SOCKS5 {:8.1f} us (+{:.3f} ms, x{:.2f})  (target added < 0.2 ms)\n",
      ttfbDirect, ttfbConnect, (ttfbConnect - ttfbDirect) / 1000.0,
      ttfbDirect > 0 ? ttfbConnect / ttfbDirect : 0.0, ttfbSocks, (ttfbSocks - ttfbDirect) / 1000.0,
      ttfbDirect > 0 ? ttfbSocks / ttfbDirect : 0.0);
  fmt::print(
      "  idle relays  {} connections: heap {:.2f} KiB each, RSS {:.2f} KiB each "
      "(target < 20 KiB)\n",
      mem.connections, mem.heapPerConnKiB, mem.rssPerConnKiB);
}

// ---- parsing micro-benchmarks ----

void BM_ParseSocks5Request(benchmark::State& state) {
  std::string req = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({1, 0xbb});
  for (auto _ : state) benchmark::DoNotOptimize(ParseSocks5Request(req));
}
BENCHMARK(BM_ParseSocks5Request);

void BM_ReadRequestHead(benchmark::State& state) {
  const std::string head =
      "GET http://example.com/path/to/page?query=1 HTTP/1.1\r\n"
      "Host: example.com\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)\r\n"
      "Accept: text/html,application/xhtml+xml\r\nAccept-Language: vi,en;q=0.8\r\n"
      "Proxy-Connection: keep-alive\r\nCookie: a=1; b=2; c=3\r\n\r\n";
  for (auto _ : state) {
    RequestReader r;
    dovrelinth::util::Error err;
    r.FeedHead(head, &err);
    auto h = r.Head();
    benchmark::DoNotOptimize(SerializeOriginForm(*h));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(head.size()));
}
BENCHMARK(BM_ReadRequestHead);

}  // namespace

int main(int argc, char** argv) {
  // The peers of the memory figure are forked before any thread exists.
  Pipe toParent, toChild;
  pid_t child = fork();
  if (child == 0) RunPeers(toParent, toChild);

  RunWholePath(toParent, toChild);
  int status = 0;
  waitpid(child, &status, 0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
