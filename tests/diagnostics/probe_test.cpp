/*
 * Tests the network probes against FakeHTTPS, a fixture that serves configured routes (status,
 * body, delay), can also front them with a SOCKS5 listener, and records every request it gets.
 * ProbeDirect and ProbeSOCKS5 each return a TraceInfo; RunFullReportAt runs both, the proxy probe
 * on a BlockingPool, and fills a Report. Stop tokens and a runtime::Deadline end probes early, and
 * each probe's error then names "context canceled" or "context deadline exceeded" according to
 * which cause ended it.
 */
#include "diagnostics/probe.h"

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "https_fixture.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "util/asio.h"
#include "util/format.h"

namespace dovrelinth::diagnostics {
namespace {

using testfix::FakeHTTPS;
using util::Json;

const char* kTraceBody =
    "fl=123\nh=www.example\nip=203.0.113.7\nts=1.2\nvisit_scheme=https\ncolo=SIN\r\n"
    "loc=VN\nwarp=off\nip=198.51.100.4\nnoequals\n";

// Builds the fixture's configuration: the route table plus whether to start the SOCKS5 listener.
Json Routes(Json routes, bool socks = false) { return Json{{"routes", routes}, {"socks5", socks}}; }

// The pool a report's proxy probe runs on.
runtime::BlockingPool::Options PoolOptions() { return {4, std::chrono::seconds(1)}; }

TEST(Probes, DirectProbeFillsTheRecord) {
  // /forbidden shows a non-200 reply still has its body parsed for the address; /long puts 4100
  // bytes before the ip line, so a reader that stops at 4096 bytes never sees it.
  FakeHTTPS srv(Routes({{"/ok", {{{"body", kTraceBody}}}},
                        {"/forbidden", {{{"status", 403}, {"body", "ip=203.0.113.9\n"}}}},
                        {"/noip", {{{"body", "warp=off\n"}}}},
                        {"/long", {{{"body", std::string(4100, 'x') + "\nip=203.0.113.10\n"}}}}}));
  ASSERT_TRUE(srv.ok());
  // A default stop_token can never be stopped, so these probes run to completion.
  const std::stop_token ctx;

  TraceInfo ok = ProbeDirect(ctx, srv.base() + "/ok");
  EXPECT_TRUE(ok.OK) << ok.Error;
  EXPECT_EQ(ok.IP, "198.51.100.4");
  EXPECT_GE(ok.LatencyMs, 0);

  TraceInfo forbidden = ProbeDirect(ctx, srv.base() + "/forbidden");
  EXPECT_FALSE(forbidden.OK);
  EXPECT_EQ(forbidden.Error, "HTTP 403");
  EXPECT_EQ(forbidden.IP, "203.0.113.9");

  TraceInfo noip = ProbeDirect(ctx, srv.base() + "/noip");
  EXPECT_FALSE(noip.OK);
  EXPECT_EQ(noip.Error, "invalid trace response");

  TraceInfo cut = ProbeDirect(ctx, srv.base() + "/long");
  EXPECT_FALSE(cut.OK) << "the ip line lies past 4096 bytes";

  // Every recorded request must carry the fixed User-Agent; headers are recorded as name/value
  // pairs.
  for (const Json& r : srv.Requests()) {
    bool ua = false;
    for (const Json& h : r["headers"])
      if (h[0] == "User-Agent") ua = h[1] == "Orvantix-1111/1.0";
    EXPECT_TRUE(ua) << r.dump();
  }

  // A refused connection and an unusable address are results, not failures.
  TraceInfo refused = ProbeDirect(ctx, "https://127.0.0.1:1/cdn-cgi/trace");
  EXPECT_FALSE(refused.OK);
  EXPECT_FALSE(refused.Error.empty());
  TraceInfo badURL = ProbeDirect(ctx, "::not a url");
  EXPECT_FALSE(badURL.OK);
  EXPECT_FALSE(badURL.Error.empty());
}

TEST(Probes, DirectProbeIgnoresEnvironmentProxies) {
  FakeHTTPS srv(Routes({{"/ok", {{{"body", kTraceBody}}}}}));
  ASSERT_TRUE(srv.ok());
  // Points every proxy variable at a closed port; the probe still succeeds, so it does not use
  // them. They are unset again before the check.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(v, "http://127.0.0.1:9", 1);
  TraceInfo t = ProbeDirect(std::stop_token{}, srv.base() + "/ok");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  EXPECT_TRUE(t.OK) << t.Error;
}

TEST(Probes, SocksProbeAsksTheProxyByName) {
  FakeHTTPS srv(Routes({{"/cdn-cgi/trace", {{{"body", "ip=198.51.100.77\nwarp=on\n"}}}}}, true));
  ASSERT_TRUE(srv.ok());
  ASSERT_GT(srv.socksPort(), 0);
  TraceInfo t = ProbeSOCKS5(std::stop_token{}, srv.socksPort(),
                            "https://localhost:" + std::to_string(srv.port()) + "/cdn-cgi/trace");
  EXPECT_TRUE(t.OK) << t.Error;
  EXPECT_EQ(t.Warp, "on");
  EXPECT_EQ(t.IP, "198.51.100.77");
  bool sawSocks = false;
  for (const Json& r : srv.Requests()) {
    if (r["kind"] != "socks5") continue;
    sawSocks = true;
    // Address type 3 is the SOCKS5 domain-name form, so "localhost" goes to the proxy to resolve,
    // and method 0 (no authentication) is the only one offered.
    EXPECT_EQ(r["atyp"], 3);
    EXPECT_EQ(r["host"], "localhost");
    EXPECT_EQ(r["methods"], Json::array({0}));
  }
  EXPECT_TRUE(sawSocks);
}

TEST(Report, ProxyClosedAndNotAsked) {
  runtime::BlockingPool pool_(PoolOptions());
  FakeHTTPS srv(Routes({{"/t", {{{"body", kTraceBody}}}}}));
  ASSERT_TRUE(srv.ok());
  // Port 1 is closed, so the proxy probe is skipped with its own error while the direct probe
  // still succeeds. CheckedAt is eight characters long with ':' as the third.
  Report r = testing::RunFullReportAt(std::stop_token{}, pool_, 1, true, srv.base() + "/t");
  EXPECT_FALSE(r.PortOpen);
  EXPECT_FALSE(r.Proxy.OK);
  EXPECT_EQ(r.Proxy.Error, "SOCKS5 port closed");
  EXPECT_TRUE(r.Direct.OK) << r.Direct.Error;
  ASSERT_EQ(r.CheckedAt.size(), 8u);
  EXPECT_EQ(r.CheckedAt[2], ':');

  // With the proxy not asked for, Proxy stays a default TraceInfo and its JSON form has no error
  // key.
  Report n = testing::RunFullReportAt(std::stop_token{}, pool_, 1, false, srv.base() + "/t");
  EXPECT_EQ(n.Proxy, TraceInfo{});
  EXPECT_FALSE(ToJSON(n).at("proxy").contains("error"));
}

TEST(Report, ProbesBothWaysAtOnce) {
  runtime::BlockingPool pool_(PoolOptions());
  FakeHTTPS srv(Routes({{"/cdn-cgi/trace", {{{"body", "ip=198.51.100.77\nwarp=on\n"}}}}}, true));
  ASSERT_TRUE(srv.ok());
  Report r = testing::RunFullReportAt(
      std::stop_token{}, pool_, srv.socksPort(), true,
      "https://localhost:" + std::to_string(srv.port()) + "/cdn-cgi/trace");
  EXPECT_TRUE(r.PortOpen);
  EXPECT_TRUE(r.Direct.OK) << r.Direct.Error;
  EXPECT_TRUE(r.Proxy.OK) << r.Proxy.Error;
  EXPECT_EQ(r.Proxy.Warp, "on");
}

TEST(Report, StopEndsProbesQuickly) {
  runtime::BlockingPool pool_(PoolOptions());
  FakeHTTPS srv(Routes({{"/slow", {{{"delay", 20}, {"body", kTraceBody}}}}}));
  ASSERT_TRUE(srv.ok());
  std::stop_source stop;
  // Waits up to 400 × 25 ms = 10 s for the first request to arrive, then stops; the 5 s bound
  // shows the stop, not the route's delay, ended the probe.
  std::thread stopper([&] {
    for (int i = 0; i < 400 && srv.Requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  TraceInfo t = ProbeDirect(stop.get_token(), srv.base() + "/slow");
  stopper.join();
  EXPECT_FALSE(t.OK);
  EXPECT_NE(t.Error.find("context canceled"), std::string::npos) << t.Error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Both probes of a report (the proxy's on the pool) end at one stop.
TEST(Report, StopEndsBothProbesOfAReport) {
  runtime::BlockingPool pool_(PoolOptions());
  FakeHTTPS srv(Routes({{"/slow", {{{"delay", 20}, {"body", kTraceBody}}}}}, true));
  ASSERT_TRUE(srv.ok());
  std::stop_source stop;
  std::thread stopper([&] {
    // Stops only after at least three requests are recorded, so both probes have started before
    // the stop arrives.
    for (int i = 0; i < 400 && srv.Requests().size() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  Report r = testing::RunFullReportAt(stop.get_token(), pool_, srv.socksPort(), true,
                                      "https://localhost:" + std::to_string(srv.port()) + "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(r.PortOpen);
  EXPECT_NE(r.Direct.Error.find("context canceled"), std::string::npos) << r.Direct.Error;
  EXPECT_NE(r.Proxy.Error.find("context canceled"), std::string::npos) << r.Proxy.Error;
  // Each probe's own limit is 6 s.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A report under a time limit tells the limit's own end from a stop that
// reached it through its parent.
TEST(Report, TimeLimitReadsAsSuchNotAsACancellation) {
  using namespace std::chrono_literals;
  runtime::Runtime rt;
  runtime::BlockingPool pool_(PoolOptions());
  FakeHTTPS srv(Routes({{"/slow", {{{"delay", 20}, {"body", kTraceBody}}}}}, true));
  ASSERT_TRUE(srv.ok());
  const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/slow";
  struct Case {
    const char* name;
    bool parentStops;
    const char* want;
    const char* notWant;
  };
  const Case cases[] = {
      {"the time passes", false, "context deadline exceeded", "context canceled"},
      {"the parent stops first", true, "context canceled", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source parent;
    // When the parent stops, the limit is 10 minutes so only the parent can end the probes;
    // otherwise 1500 ms lets the limit itself fire.
    runtime::Deadline limit(rt.Io(), parent.get_token(), c.parentStops ? 10min : 1500ms);
    // Counts requests from the number already recorded, since the fixture keeps requests from
    // earlier cases.
    std::jthread stopper([&, seen = srv.Requests().size()] {
      for (int i = 0; i < 400 && srv.Requests().size() < seen + 3; ++i)
        std::this_thread::sleep_for(25ms);
      if (c.parentStops) parent.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    Report r = testing::RunFullReportAt(limit, pool_, srv.socksPort(), true, url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
    // The probes watch the time themselves and may end just before the
    // limit's timer fires.
    for (int i = 0; i < 200 && !limit.Stopped(); ++i) std::this_thread::sleep_for(10ms);
    // TimedOut is true only when the limit's own time ran out, not when the stop came from the
    // parent.
    EXPECT_EQ(limit.TimedOut(), !c.parentStops);
    // Both probes' errors must name the cause that applied and must not name the other one.
    for (const TraceInfo* t : {&r.Direct, &r.Proxy}) {
      EXPECT_FALSE(t->OK);
      EXPECT_NE(t->Error.find(c.want), std::string::npos) << t->Error;
      EXPECT_EQ(t->Error.find(c.notWant), std::string::npos) << t->Error;
    }
  }
}

}  // namespace
}  // namespace dovrelinth::diagnostics
