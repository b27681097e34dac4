#include "diagnostics/probe.h"

#include <thread>

#include <fmt/format.h>

#include "util/asio.h"
#include "util/http.h"
#include "util/time.h"
#include "warp/published.h"
#include "warp/trace.h"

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
  return url.empty() ? std::string(warp::kPublicTraceURL) : std::string(url);
}

util::HttpRequest TraceRequest(const util::Context& ctx, std::string_view url) {
  util::HttpRequest req;
  req.url = TraceURL(url);
  req.headers = {{"User-Agent", kUserAgent}};
  req.stop = ctx.Token();
  if (auto d = ctx.Deadline()) req.deadline = *d;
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
  auto kv = warp::ParseTraceBody(body);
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

TraceInfo ProbeDirect(const util::Context& ctx, std::string_view url) {
  const auto start = Clock::now();
  // The whole probe, both dials included, stays within the exchange limit.
  util::Context limit = util::Context::WithTimeout(ctx, kTraceExchangeTimeout);
  util::HttpRequest req = TraceRequest(limit, url);  // never through any proxy
  req.connectTimeout = kDirectConnectTimeout;
  req.ipv4Only = true;
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  if (err && !resp.connected && !limit.Done()) {
    // IPv4 could not be reached: dial again with either family.
    req.ipv4Only = false;
    err = util::HttpDo(req, resp);
  }
  TraceInfo t = Finish(err, resp, start);
  limit.Cancel();
  return t;
}

TraceInfo ProbeSOCKS5(const util::Context& ctx, int port, std::string_view url) {
  const auto start = Clock::now();
  util::Context limit = util::Context::WithTimeout(ctx, kTraceExchangeTimeout);
  util::HttpRequest req = TraceRequest(limit, url);
  req.connectTimeout = kSocksConnectTimeout;
  // socks5h: the proxy resolves the name, at the far end of the tunnel.
  req.proxy = fmt::format("socks5h://127.0.0.1:{}", port);
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  TraceInfo t = Finish(err, resp, start);
  limit.Cancel();
  return t;
}

namespace testing {

Report RunFullReportAt(const util::Context& ctx, int port, bool probeProxy,
                       std::string_view traceURL) {
  Report r;
  r.CheckedAt = util::LocalHMS();
  r.PortOpen = IsLocalPortOpen(port, kReportPortCheck);

  const std::string url = TraceURL(traceURL);
  std::thread direct([&] {
    util::Context c = util::Context::WithTimeout(ctx, kReportDirectLimit);
    r.Direct = ProbeDirect(c, url);
    c.Cancel();
  });
  std::thread proxy;
  if (probeProxy) {
    if (r.PortOpen) {
      proxy = std::thread([&] {
        util::Context c = util::Context::WithTimeout(ctx, kReportProxyLimit);
        r.Proxy = ProbeSOCKS5(c, port, url);
        c.Cancel();
      });
    } else {
      r.Proxy.OK = false;
      r.Proxy.Error = "SOCKS5 port closed";
    }
  }
  direct.join();
  if (proxy.joinable()) proxy.join();
  return r;
}

}  // namespace testing

Report RunFullReport(const util::Context& ctx, int port, bool probeProxy) {
  return testing::RunFullReportAt(ctx, port, probeProxy, {});
}

}  // namespace dovrelinth::diagnostics
