#include "diagnostics/probe.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "tracepage/page.h"
#include "util/asio.h"
#include "util/http.h"
#include "util/time.h"

namespace dovrelinth::diagnostics {
namespace {

namespace chr = std::chrono;
using Clock = chr::steady_clock;

constexpr chr::seconds kTraceExchangeTimeout{6};
constexpr chr::seconds kDirectConnectTimeout{4};
// The proxy's own dial through the tunnel and TLS both happen in curl's
// connect phase, so only the exchange limit bounds it.
constexpr chr::seconds kSocksConnectTimeout{6};
constexpr std::size_t kMaxTraceBody = 4096;
constexpr chr::milliseconds kReportPortCheck{800};
constexpr chr::seconds kReportDirectLimit{6};
constexpr chr::seconds kReportProxyLimit{7};
constexpr const char* kUserAgent = "Orvantix-1111/1.0";

std::int64_t SinceMs(Clock::time_point start) {
  return chr::duration_cast<chr::milliseconds>(Clock::now() - start).count();
}

std::string TraceURL(std::string_view url) {
  return url.empty() ? std::string(tracepage::kPublicURL) : std::string(url);
}

// The whole probe, its dials included, ends by the deadline.
util::HttpRequest TraceRequest(std::stop_token stop, Clock::time_point deadline,
                               std::string_view url) {
  util::HttpRequest req;
  req.url = TraceURL(url);
  req.headers = {{"User-Agent", kUserAgent}};
  req.stop = std::move(stop);
  req.deadline = deadline;
  req.totalTimeout = kTraceExchangeTimeout;
  req.maxBody = kMaxTraceBody;
  return req;
}

// Turns one finished exchange into a probe result.
TraceInfo Finish(const util::Error& err, const util::HttpResponse& resp, Clock::time_point start) {
  if (err) {
    TraceInfo t;
    t.Error = err.Message();
    t.LatencyMs = SinceMs(start);
    return t;
  }
  TraceInfo t = ParseTrace(resp.body);
  t.LatencyMs = SinceMs(start);
  if (resp.status != 200) {
    t.OK = false;
    t.Error = fmt::format("HTTP {}", resp.status);
  }
  return t;
}

}  // namespace

TraceInfo ParseTrace(std::string_view body) {
  auto kv = tracepage::ParseBody(body);
  TraceInfo t;
  t.IP = kv["ip"];
  t.Warp = kv["warp"];
  t.Colo = kv["colo"];
  t.Loc = kv["loc"];
  t.OK = !t.IP.empty();
  if (!t.OK) t.Error = "invalid trace response";
  return t;
}

bool IsLocalPortOpen(int port, chr::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::steady_timer timer(io, timeout);
  bool open = false;
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(),
                                   static_cast<unsigned short>(port));
  sock.async_connect(ep, [&](const boost::system::error_code& ec) {
    open = !ec;
    timer.cancel();
  });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
  });
  io.run();
  boost::system::error_code ignored;
  sock.close(ignored);
  return open;
}

namespace {

TraceInfo ProbeDirectUntil(std::stop_token stop, Clock::time_point deadline, std::string_view url) {
  const auto start = Clock::now();
  util::HttpRequest req = TraceRequest(std::move(stop), deadline, url);  // never through any proxy
  req.connectTimeout = kDirectConnectTimeout;
  req.ipv4Only = true;
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  if (err && !resp.connected && !req.stop.stop_requested() && Clock::now() < req.deadline) {
    // IPv4 could not be reached: dial again with either family.
    req.ipv4Only = false;
    err = util::HttpDo(req, resp);
  }
  return Finish(err, resp, start);
}

TraceInfo ProbeSOCKS5Until(std::stop_token stop, Clock::time_point deadline, int port,
                           std::string_view url) {
  const auto start = Clock::now();
  util::HttpRequest req = TraceRequest(std::move(stop), deadline, url);
  req.connectTimeout = kSocksConnectTimeout;
  // socks5h: the proxy resolves the name, at the far end of the tunnel.
  req.proxy = fmt::format("socks5h://127.0.0.1:{}", port);
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  return Finish(err, resp, start);
}

// The nearer of the two limits from now, never past the caller's time.
Clock::time_point Within(chr::seconds a, chr::seconds b, Clock::time_point cap) {
  return std::min(Clock::now() + std::min(a, b), cap);
}

// A report whose probes end at a stop or by `until` at the latest. A probe
// cut off by a passed limit reads as a time-out, so that handing in the
// caller's time as `until` makes its end read as such.
Report RunReport(std::stop_token stop, Clock::time_point until, runtime::BlockingPool& pool,
                 int port, bool probeProxy, std::string_view traceURL) {
  Report r;
  r.CheckedAt = util::LocalHMS();
  r.PortOpen = IsLocalPortOpen(port, kReportPortCheck);

  const std::string url = TraceURL(traceURL);
  // The proxy probe runs on the pool while the direct one runs here; its
  // result comes back through state that outlives either side.
  struct Proxied {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    TraceInfo info;
  };
  std::shared_ptr<Proxied> proxied;
  if (probeProxy) {
    if (r.PortOpen) {
      proxied = std::make_shared<Proxied>();
      auto job = [proxied, stop, until, port, url] {
        TraceInfo t = ProbeSOCKS5Until(
            stop, Within(kReportProxyLimit, kTraceExchangeTimeout, until), port, url);
        {
          std::lock_guard lk(proxied->mu);
          proxied->info = std::move(t);
          proxied->done = true;
        }
        proxied->cv.notify_all();
      };
      // A closed pool: one after the other.
      if (!pool.Post(job)) job();
    } else {
      r.Proxy.OK = false;
      r.Proxy.Error = "SOCKS5 port closed";
    }
  }
  r.Direct = ProbeDirectUntil(stop, Within(kReportDirectLimit, kTraceExchangeTimeout, until), url);
  if (proxied) {
    // Bounded by the probe's own limit; a stop ends it as well.
    std::unique_lock lk(proxied->mu);
    proxied->cv.wait(lk, [&] { return proxied->done; });
    r.Proxy = proxied->info;
  }
  return r;
}

}  // namespace

TraceInfo ProbeDirect(std::stop_token stop, std::string_view url) {
  return ProbeDirectUntil(std::move(stop), Clock::now() + kTraceExchangeTimeout, url);
}

TraceInfo ProbeSOCKS5(std::stop_token stop, int port, std::string_view url) {
  return ProbeSOCKS5Until(std::move(stop), Clock::now() + kTraceExchangeTimeout, port, url);
}

namespace testing {

Report RunFullReportAt(std::stop_token stop, runtime::BlockingPool& pool, int port, bool probeProxy,
                       std::string_view traceURL) {
  return RunReport(std::move(stop), Clock::time_point::max(), pool, port, probeProxy, traceURL);
}

Report RunFullReportAt(const runtime::Deadline& limit, runtime::BlockingPool& pool, int port,
                       bool probeProxy, std::string_view traceURL) {
  // The limit's timer stops its token no earlier than its time, so a probe
  // it cuts off then always finds its own limit passed.
  return RunReport(limit.Token(), limit.At(), pool, port, probeProxy, traceURL);
}

}  // namespace testing

Report RunFullReport(std::stop_token stop, runtime::BlockingPool& pool, int port, bool probeProxy) {
  return testing::RunFullReportAt(std::move(stop), pool, port, probeProxy, {});
}

Report RunFullReport(const runtime::Deadline& limit, runtime::BlockingPool& pool, int port,
                     bool probeProxy) {
  return testing::RunFullReportAt(limit, pool, port, probeProxy, {});
}

}  // namespace dovrelinth::diagnostics
