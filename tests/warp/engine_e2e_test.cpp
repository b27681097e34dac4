// The embedded engine against a simulated WARP service in namespaces of
// this test process (see tests/e2e/warp_sim.h). Each case runs as its own
// process under ctest.
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "config/state.h"
#include "diagnostics/probe.h"
#include "logging/ring.h"
#include "runtime/runtime.h"
#include "util/asio.h"
#include "util/format.h"
#include "warp/embedded.h"
#include "util/http.h"
#include "harness.h"
#include "warp_sim.h"

namespace dovrelinth::warp {
namespace {

using e2e::WarpSim;
using Strings = std::vector<std::string>;
const std::stop_token bg;

// The lines the tunnel's WireGuard device writes itself.
bool IsTunnelLine(const logging::Entry& e) { return util::HasPrefix(e.Message, "WireGuard: "); }

// The engine's own lines (level given: only those).
std::vector<logging::Entry> Lines(const logging::RingLogger& log, const std::string& level = "") {
  std::vector<logging::Entry> out;
  for (const auto& e : log.Entries())
    if (!IsTunnelLine(e) && (level.empty() || e.Level == level)) out.push_back(e);
  return out;
}

std::vector<logging::Entry> TunnelLines(const logging::RingLogger& log) {
  std::vector<logging::Entry> out;
  for (const auto& e : log.Entries())
    if (IsTunnelLine(e)) out.push_back(e);
  return out;
}

// GET through the local SOCKS5 proxy, the name resolved inside the tunnel.
util::Error GetThroughProxy(int port, const std::string& url, util::HttpResponse& resp) {
  util::HttpRequest req;
  req.url = url;
  req.proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  req.totalTimeout = std::chrono::seconds(20);
  return util::HttpDo(req, resp);
}

using namespace std::chrono_literals;

// Drops our datagrams to WARP endpoints, with nftables in this test's own
// network namespace (the simulated service lives there too).
class Firewall {
 public:
  Firewall() {
    ok_ = e2e::Sh(
              "nft add table inet dvfailover && nft add chain inet dvfailover out "
              "'{ type filter hook output priority 0; }'") == 0;
  }
  ~Firewall() { (void)e2e::Sh("nft delete table inet dvfailover"); }
  bool Ok() const { return ok_; }
  // "address:port", both ways, as a firewall that closes the port does.
  // (The service's replies leave through this namespace's output too.)
  bool Block(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    const std::string addr = endpoint.substr(0, colon), port = endpoint.substr(colon + 1);
    return e2e::Sh(fmt::format("nft add rule inet dvfailover out ip daddr {} udp dport {} drop && "
                               "nft add rule inet dvfailover out ip saddr {} udp sport {} drop",
                               addr, port, addr, port)) == 0;
  }
  bool BlockAll() {
    return e2e::Sh("nft add rule inet dvfailover out ip daddr 162.159.0.0/16 drop") == 0;
  }
  bool Unblock() { return e2e::Sh("nft flush chain inet dvfailover out") == 0; }

 private:
  bool ok_ = false;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

std::string EndpointInUse(Engine& engine) {
  auto st = engine.GetStatus(bg);
  const std::string prefix = "Built-in WireGuard -> ";
  return st->RawStatus.size() > prefix.size() ? st->RawStatus.substr(prefix.size()) : "";
}

// The engine's line for a move away from `from`, if any.
std::optional<logging::Entry> MoveLine(const logging::RingLogger& log, const std::string& from) {
  for (const auto& e : log.Entries())
    if (util::HasPrefix(e.Message,
                        "Endpoint " + from + " không phản hồi, đã chuyển WireGuard sang "))
      return e;
  return std::nullopt;
}

// One short request through the proxy; true when it was answered.
bool HelloAnswered(int port, std::chrono::seconds limit = 4s) {
  util::HttpRequest req;
  req.url = "https://hello.test/hello";
  req.proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  req.connectTimeout = limit;
  req.totalTimeout = limit;
  util::HttpResponse resp;
  return !util::HttpDo(req, resp) && resp.status == 200 &&
         resp.body == "hello through the tunnel\n";
}

// Asks until a request gets through (each one also keeps data going out, which
// is what lets the device notice a dead path).
bool HelloAnsweredWithin(int port, std::chrono::seconds limit) {
  return WaitUntil([&] { return HelloAnswered(port); }, limit);
}

// A download read slowly through the proxy, so that it is still running when
// the path changes. Returns the bytes received, or the error.
util::Result<std::int64_t> SlowDownload(int port, std::int64_t n) {
  util::HttpRequest req;
  req.url = fmt::format("https://hello.test/big?n={}", n);
  req.proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  req.totalTimeout = 240s;
  std::int64_t got = 0;
  req.onData = [&](std::string_view chunk) -> util::Error {
    got += std::int64_t(chunk.size());
    std::this_thread::sleep_for(chunk.size() * 1ms / 2048);  // about 2 MB/s
    return {};
  };
  util::HttpResponse resp;
  if (util::Error err = util::HttpDo(req, resp)) return err;
  if (resp.status != 200) return util::Errorf("HTTP {}", resp.status);
  return got;
}

class EngineE2E : public ::testing::Test {
 protected:
  void StartSim(const e2e::WarpSimOptions& opts = {}) {
    const std::string why = sim_.Start(opts);
    if (!why.empty()) GTEST_SKIP() << why;
    accountPath_ = sim_.Dir() + "/data/warp-account.json";
  }
  WarpSim sim_;
  std::string accountPath_;
};

TEST_F(EngineE2E, ConnectRegistersServesTheTunnelAndReusesTheAccount) {
  StartSim();
  if (IsSkipped()) return;
  logging::RingLogger log;
  EmbeddedEngine engine(&log, accountPath_, config::EffectivePort);
  engine.SetPACScript("// set while disconnected\n");

  auto st = engine.Connect(bg, 80);  // out of range: 40000
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sim_.Stats().dump() << sim_.Debug();
  // The first candidate normally answers; on a loaded machine a probe may
  // miss its 5 seconds and a later candidate is taken (with a warning each).
  const std::string endpoint = st->RawStatus.substr(std::string("Built-in WireGuard -> ").size());
  EXPECT_EQ(*st, (Status{true, "Connected", "WarpProxy", 40000, true,
                         "Built-in WireGuard -> " + endpoint}));
  EXPECT_TRUE(std::filesystem::exists(accountPath_));
  EXPECT_EQ(sim_.Stats()["registrations"], 1);

  auto entries = Lines(log);
  ASSERT_GE(entries.size(), 4u) << log.FormatPlainText();
  EXPECT_EQ(entries[0].Message, "Đang đăng ký cấu hình Cloudflare WARP 1.1.1.1...");
  EXPECT_TRUE(
      util::HasPrefix(entries[1].Message, "Đã đăng ký khóa WARP miễn phí mới (ID=sim-0000"));
  EXPECT_EQ(entries[2].Message,
            "Khởi tạo hầm WireGuard user-space 1.1.1.1 (reserved=[12 34 56] · addr=172.16.0.2)...");
  for (std::size_t i = 3; i + 1 < entries.size(); ++i) EXPECT_EQ(entries[i].Level, "warn");
  EXPECT_EQ(entries.back().Level, "ok");
  EXPECT_EQ(entries.back().Message, "WireGuard 1.1.1.1 thông tuyến qua " + endpoint +
                                        " (warp=on · IP=104.28.0.9 · 127.0.0.1:40000)");
  if (entries.size() == 4) {
    EXPECT_EQ(endpoint, "162.159.192.1:2408");
  }
  // The device logged its handshake into the same ring: started at the
  // first candidate, completed with the one that answered, before the
  // engine's success line.
  auto tunnel = TunnelLines(log);
  ASSERT_GE(tunnel.size(), 2u) << log.FormatPlainText();
  EXPECT_EQ(tunnel[0].Module, "warp");
  EXPECT_EQ(tunnel[0].Level, "info");
  EXPECT_EQ(tunnel[0].Message, "WireGuard: gửi bắt tay tới 162.159.192.1:2408");
  const auto all = log.Entries();
  const auto done = std::find_if(all.begin(), all.end(), [&](const logging::Entry& e) {
    return e.Level == "ok" && e.Message == "WireGuard: bắt tay thành công với " + endpoint;
  });
  ASSERT_NE(done, all.end()) << log.FormatPlainText();
  EXPECT_EQ(done->Module, "warp");
  EXPECT_LT(done - all.begin(), std::ptrdiff_t(all.size() - 1));         // before the success line
  for (const auto& e : tunnel) EXPECT_NE(e.Level, "warn") << e.Message;  // nothing dropped

  // A SOCKS5 client reaches a server inside the tunnel by name.
  util::HttpResponse hello;
  util::Error herr = GetThroughProxy(40000, "https://hello.test/hello", hello);
  ASSERT_FALSE(herr) << herr << "\n" << sim_.Debug();
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello through the tunnel\n");

  // The PAC set while disconnected is served; one set now is served at once.
  util::HttpResponse pac;
  util::HttpRequest pacReq;
  pacReq.url = "http://127.0.0.1:40000/orvantix-proxy.pac";
  ASSERT_FALSE(util::HttpDo(pacReq, pac));
  EXPECT_EQ(pac.body, "// set while disconnected\n");
  engine.SetPACScript("// set while connected\n");
  ASSERT_FALSE(util::HttpDo(pacReq, pac));
  EXPECT_EQ(pac.body, "// set while connected\n");

  // Diagnostics: the direct page says warp=off, the one through the proxy
  // warp=on, from another address.
  runtime::BlockingPool pool(runtime::BlockingPool::Options{1, std::chrono::seconds(1)});
  diagnostics::Report r = diagnostics::RunFullReport(bg, pool, 40000, true);
  EXPECT_TRUE(r.PortOpen);
  EXPECT_TRUE(r.Direct.OK) << r.Direct.Error;
  EXPECT_EQ(r.Direct.Warp, "off");
  EXPECT_EQ(r.Direct.IP, e2e::kDirectIP);
  EXPECT_TRUE(r.Proxy.OK) << r.Proxy.Error;
  EXPECT_EQ(r.Proxy.Warp, "on");
  EXPECT_EQ(r.Proxy.IP, e2e::kTunnelIP);
  EXPECT_NE(r.Direct.IP, r.Proxy.IP);

  EXPECT_FALSE(engine.Disconnect(bg));
  auto after = engine.GetStatus(bg);
  EXPECT_EQ(*after, (Status{false, "Disconnected", "WarpProxy", 40000, true, ""}));
  EXPECT_FALSE(diagnostics::IsLocalPortOpen(40000, std::chrono::milliseconds(800)));

  // The second connect reuses the stored account.
  auto again = engine.Connect(bg, 41000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->ProxyPort, 41000);
  EXPECT_EQ(sim_.Stats()["registrations"], 1);
  ASSERT_FALSE(GetThroughProxy(41000, "https://hello.test/hello", hello));
  EXPECT_EQ(hello.body, "hello through the tunnel\n");
  EXPECT_FALSE(engine.Disconnect(bg));

  // Every message the service saw carried the reserved bytes.
  const util::Json stats = sim_.Stats();
  EXPECT_EQ(stats["bad_reserved"], 0);
  EXPECT_GT(stats["relayed_in"].get<int>(), 0);
  EXPECT_GT(stats["relayed_out"].get<int>(), 0);
}

TEST_F(EngineE2E, FirstCandidateBlockedSecondAnswers) {
  StartSim({{"162.159.193.1:2408", "162.159.195.1:2408"}});
  if (IsSkipped()) return;
  logging::RingLogger log;
  EmbeddedEngine engine(&log, accountPath_, config::EffectivePort);
  auto st = engine.Connect(bg, 40000);
  ASSERT_TRUE(st.ok()) << st.error();
  // The blocked first candidate is skipped with one warning; the second
  // answers (on a loaded machine a probe may miss its 5 seconds, and the
  // third is taken after a second warning).
  const Strings order = {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408"};
  auto warns = Lines(log, "warn");
  ASSERT_GE(warns.size(), 1u);
  ASSERT_LE(warns.size(), 2u) << log.FormatPlainText();
  for (std::size_t i = 0; i < warns.size(); ++i) {
    EXPECT_TRUE(util::HasPrefix(warns[i].Message, "Endpoint " + order[i] + " chưa phản hồi ("))
        << warns[i].Message;
    EXPECT_TRUE(util::HasSuffix(warns[i].Message, "), thử cổng/endpoint tiếp theo..."));
  }
  const std::string chosen = order[warns.size()];
  EXPECT_EQ(st->RawStatus, "Built-in WireGuard -> " + chosen);
  auto oks = Lines(log, "ok");
  ASSERT_FALSE(oks.empty());
  EXPECT_TRUE(
      util::HasPrefix(oks.back().Message, "WireGuard 1.1.1.1 thông tuyến qua " + chosen + " "))
      << oks.back().Message;
  // The service never saw a message without the reserved bytes.
  EXPECT_EQ(sim_.Stats()["bad_reserved"], 0);
  EXPECT_FALSE(engine.Disconnect(bg));
}

TEST_F(EngineE2E, AllCandidatesBlocked) {
  StartSim({{}});
  if (IsSkipped()) return;
  logging::RingLogger log;
  EmbeddedEngine engine(&log, accountPath_, config::EffectivePort);
  auto st = engine.Connect(bg, 40000);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(
      util::HasPrefix(st.error().Message(),
                      "không kết nối được tới máy chủ Cloudflare WARP (kiểm tra firewall UDP "
                      "2408/500/4500): endpoint 162.159.192.1:1701 không phản hồi: "))
      << st.error();
  EXPECT_EQ(Lines(log, "warn").size(), 6u);
  EXPECT_EQ(engine.GetStatus(bg)->Connected, false);
  EXPECT_FALSE(diagnostics::IsLocalPortOpen(40000, std::chrono::milliseconds(800)));
}

// A switch-off in the middle of the walk over endpoints that never answer
// ends the connect promptly, not after each candidate's probe time.
TEST_F(EngineE2E, StopDuringTheWalkEndsItPromptly) {
  StartSim({{}});
  if (IsSkipped()) return;
  logging::RingLogger log;
  EmbeddedEngine engine(&log, accountPath_, config::EffectivePort);
  std::stop_source stop;
  auto connect =
      std::async(std::launch::async, [&] { return engine.Connect(stop.get_token(), 40000); });
  // Into the walk: the first candidate's probe is under way.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : Lines(log))
          if (util::HasPrefix(e.Message, "Khởi tạo hầm WireGuard")) return true;
        return false;
      },
      30s));
  std::this_thread::sleep_for(1500ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  auto st = connect.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::kCanceled)) << st.error();
  EXPECT_FALSE(engine.GetStatus(bg)->Connected);
  EXPECT_FALSE(diagnostics::IsLocalPortOpen(40000, std::chrono::milliseconds(800)));
}

TEST_F(EngineE2E, ProxyPortTaken) {
  StartSim();
  if (IsSkipped()) return;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = taken.local_endpoint().port();
  logging::RingLogger log;
  EmbeddedEngine engine(&log, accountPath_, config::EffectivePort);
  auto st = engine.Connect(bg, port);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::HasPrefix(st.error().Message(),
                              "không mở được cổng proxy cục bộ 127.0.0.1:" + std::to_string(port) +
                                  " (có thể cổng đang bị ứng dụng khác chiếm): "))
      << st.error();
  EXPECT_FALSE(engine.GetStatus(bg)->Connected);
  // Nothing of the attempt is left running: a new tunnel comes up at once.
  taken.close();
  auto ok = engine.Connect(bg, port);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(engine.Disconnect(bg));
}

// The tunnel up through the simulated service, with a firewall in front of
// its endpoints to take them away.
class FailoverE2E : public EngineE2E {
 protected:
  void SetUp() override {
    StartSim();
    if (IsSkipped()) return;
    fw_.emplace();
    if (!fw_->Ok()) GTEST_SKIP() << "nft (nftables) is unavailable";
    engine_.emplace(&log_, accountPath_, config::EffectivePort);
    engine_->SetStatusListener([this] { ++told_; });
    ASSERT_TRUE(engine_->Connect(bg, 40000).ok());
  }
  std::optional<Firewall> fw_;
  logging::RingLogger log_;
  std::atomic<int> told_{0};  // status changes the engine told of
  std::optional<EmbeddedEngine> engine_;
};

TEST_F(FailoverE2E, EndpointBlockedMidDownloadMovesToTheNextOne) {
  const std::string first = EndpointInUse(*engine_);
  ASSERT_FALSE(first.empty());

  constexpr std::int64_t kSize = 24 << 20;  // about 12 s at the pace read
  auto download = std::async(std::launch::async, [] { return SlowDownload(40000, kSize); });
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(fw_->Block(first));
  const auto blocked = std::chrono::steady_clock::now();

  ASSERT_TRUE(WaitUntil([&] { return MoveLine(log_, first).has_value(); }, 90s))
      << log_.FormatPlainText() << sim_.Debug();
  const auto moved = std::chrono::steady_clock::now();
  auto got = download.get();
  const auto done = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.ok()) << got.error() << "\n" << log_.FormatPlainText() << sim_.Debug();
  EXPECT_EQ(*got, kSize);
  // A new connection gets through at once, on another endpoint.
  EXPECT_TRUE(HelloAnswered(40000, 20s));
  const std::string now = EndpointInUse(*engine_);
  EXPECT_NE(now, first);
  auto line = MoveLine(log_, first);
  EXPECT_EQ(line->Module, "warp");
  EXPECT_EQ(line->Level, "ok");
  EXPECT_EQ(line->Message,
            "Endpoint " + first + " không phản hồi, đã chuyển WireGuard sang " + now);
  EXPECT_TRUE(engine_->GetStatus(bg)->Connected);
  EXPECT_EQ(sim_.Stats()["bad_reserved"], 0);   // the same reserved bytes everywhere
  EXPECT_EQ(sim_.Stats()["registrations"], 1);  // no new account for a move
  std::printf("moved %.1f s after the block; the download ended %.1f s after the move\n",
              std::chrono::duration<double>(moved - blocked).count(),
              std::chrono::duration<double>(done - moved).count());
  EXPECT_FALSE(engine_->Disconnect(bg));
}

TEST_F(FailoverE2E, EndpointBlockedWhileIdleTheNextRequestGetsThrough) {
  const std::string first = EndpointInUse(*engine_);
  ASSERT_TRUE(HelloAnswered(40000, 20s));
  ASSERT_TRUE(fw_->Block(first));
  // The first request after the block is what shows the path dead.
  EXPECT_TRUE(HelloAnsweredWithin(40000, 90s)) << log_.FormatPlainText() << sim_.Debug();
  EXPECT_TRUE(MoveLine(log_, first).has_value()) << log_.FormatPlainText();
  EXPECT_NE(EndpointInUse(*engine_), first);
  EXPECT_FALSE(engine_->Disconnect(bg));
}

TEST_F(FailoverE2E, EveryEndpointBlockedShowsTheTunnelDownUntilOneAnswers) {
  const std::string first = EndpointInUse(*engine_);
  ASSERT_TRUE(HelloAnswered(40000, 20s));
  ASSERT_TRUE(fw_->BlockAll());

  auto down = [&] {
    auto st = engine_->GetStatus(bg);
    return !st->Connected && st->State == "Reconnecting" && st->RawStatus.empty();
  };
  // Requests keep failing; the status says so instead of "Connected".
  EXPECT_TRUE(WaitUntil([&] { return !HelloAnswered(40000, 2s) && down(); }, 90s))
      << log_.FormatPlainText();
  EXPECT_GE(told_.load(), 1);
  EXPECT_EQ(engine_->GetStatus(bg)->ProxyPort, 40000);
  // The proxy stays: browsers keep their settings and wait.
  EXPECT_TRUE(diagnostics::IsLocalPortOpen(40000, std::chrono::milliseconds(800)));
  // One warning once the whole list stayed silent, not one per round.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : Lines(log_, "warn"))
          if (util::HasPrefix(e.Message, "Không endpoint Cloudflare WARP nào phản hồi"))
            return true;
        return false;
      },
      90s))
      << log_.FormatPlainText();

  ASSERT_TRUE(fw_->Unblock());
  EXPECT_TRUE(WaitUntil([&] { return engine_->GetStatus(bg)->Connected; }, 120s))
      << log_.FormatPlainText();
  EXPECT_TRUE(HelloAnsweredWithin(40000, 30s));
  EXPECT_EQ(engine_->GetStatus(bg)->State, "Connected");
  EXPECT_GE(told_.load(), 2);
  // Back on some endpoint, told in one line naming where it was and is.
  const std::string now = EndpointInUse(*engine_);
  bool toldMove = false;
  for (const auto& e : Lines(log_, "ok"))
    toldMove |=
        e.Message == "Endpoint " + first + " không phản hồi, đã chuyển WireGuard sang " + now ||
        e.Message == "Endpoint " + first + " phản hồi trở lại, hầm WireGuard thông tuyến";
  EXPECT_TRUE(toldMove) << log_.FormatPlainText();
  EXPECT_FALSE(engine_->Disconnect(bg));
}

TEST_F(FailoverE2E, SwitchingOffDuringAWalkEndsPromptly) {
  ASSERT_TRUE(HelloAnswered(40000, 20s));
  ASSERT_TRUE(fw_->BlockAll());
  ASSERT_TRUE(WaitUntil(
      [&] { return !HelloAnswered(40000, 2s) && engine_->GetStatus(bg)->State == "Reconnecting"; },
      90s))
      << log_.FormatPlainText();
  auto off = std::async(std::launch::async, [&] { return engine_->Disconnect(bg); });
  ASSERT_EQ(off.wait_for(10s), std::future_status::ready) << "Disconnect hangs in a walk";
  EXPECT_FALSE(off.get());
  EXPECT_EQ(*engine_->GetStatus(bg), (Status{false, "Disconnected", "WarpProxy", 40000, true, ""}));
  EXPECT_FALSE(diagnostics::IsLocalPortOpen(40000, std::chrono::milliseconds(800)));
  // Nothing of the walk runs on: no move is told after switching off.
  const auto before = log_.Entries().size();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(log_.Entries().size(), before) << log_.FormatPlainText();
}

}  // namespace
}  // namespace dovrelinth::warp
