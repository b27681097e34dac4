/*
 * Checks the embedded engine's fixed answers while no tunnel is up, and the logger that turns
 * WireGuard device events into ring-log entries. Engine queries and no-ops are checked for their
 * results and for leaving the ring empty. Peer and drop events are fed one at a time, each into a
 * fresh ring, and the level, module and text of what lands there are compared.
 */
#include "warp/embedded.h"

#include <gtest/gtest.h>

#include "config/state.h"
#include "logging/ring.h"
#include "wireguard/logger.h"

namespace dovrelinth::warp {
namespace {

// A default-constructed stop_token has no stop state, so no call in these tests can ever be asked
// to stop.
const std::stop_token bg;

TEST(EmbeddedEngine, FixedAnswersOfAnAlwaysPresentEngine) {
  logging::RingLogger log;
  EmbeddedEngine e(&log, "/nonexistent/warp-account.json", config::EffectivePort);

  // With no Connect, the status reports disconnected with the port the rule gives when no port was
  // asked for, which is 40000 under config::EffectivePort.
  auto st = e.GetStatus(bg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, (Status{false, "Disconnected", "WarpProxy", 40000, false, ""}));

  auto info = e.Detect(bg);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, (InstallInfo{true, "built-in", "Built-in WG", true}));

  std::vector<InstallProgress> seen;
  // Install only reports one finished step at 100 and returns no error; the second call shows that
  // a null callback is accepted too.
  EXPECT_FALSE(e.Install(bg, [&](const InstallProgress& p) { seen.push_back(p); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (InstallProgress{"done", 100, "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"}));
  EXPECT_FALSE(e.Install(bg, nullptr));

  EXPECT_FALSE(e.DisableTrayAutostart());
  // Under config::EffectivePort, 1025 and 65535 are kept while 80, 0 and 70000 fall back to 40000,
  // which pins both ends of the accepted range.
  for (auto [in, want] :
       {std::pair{1025, 1025}, {65535, 65535}, {80, 40000}, {0, 40000}, {70000, 40000}}) {
    auto s = e.EnsureProxyMode(bg, in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, (Settings{"WarpProxy", want, ""})) << in;
    EXPECT_TRUE(s->IsProxyOnly());
  }
  EXPECT_EQ(*e.GetSettings(bg), (Settings{"WarpProxy", 40000, ""}));

  // Nothing to close, twice.
  EXPECT_FALSE(e.Disconnect(bg));
  EXPECT_FALSE(e.Disconnect(bg));
  e.SetPACScript("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  // Neither the two Disconnects nor the PAC script change the status, which still equals the one
  // read first.
  EXPECT_EQ(*e.GetStatus(bg), *st);
  EXPECT_TRUE(log.Entries().empty());
}

TEST(EmbeddedEngine, PortsFollowTheRuleItIsHandedIn) {
  // A null log is accepted. The rule maps 0 to 41000 and any other port to the next one up.
  EmbeddedEngine e(nullptr, "/nonexistent/warp-account.json",
                   [](int port) { return port == 0 ? 41000 : port + 1; });
  // With no port asked for, status and settings pass 0 to the rule and so show 41000, while an
  // asked 5000 becomes 5001.
  EXPECT_EQ(e.GetStatus(bg)->ProxyPort, 41000);
  EXPECT_EQ(e.GetSettings(bg)->ProxyPort, 41000);
  EXPECT_EQ(e.EnsureProxyMode(bg, 5000)->ProxyPort, 5001);
}

// The tunnel's reports reach the ring log in module "warp" at their level;
// routine renewals stay out of it.
TEST(TunnelLogger, WritesTheDevicesReportsIntoTheRing) {
  using wireguard::DropReason;
  using wireguard::HandshakeCause;
  using K = wireguard::PeerEventKind;
  const wireguard::AddrPort ep{*wireguard::IpAddr::Parse("162.159.192.1"), 2408};
  struct Case {
    std::function<void(const wireguard::Logger&)> report;
    std::string level;  // empty: nothing logged
    std::string message;
  };
  // The last value is the count of suppressed repeats. When it is nonzero, the expected text ends
  // with an extra parenthesis, as in the retry case with 1.
  auto peer = [&](wireguard::PeerEvent e, std::uint64_t suppressed = 0) {
    return [=](const wireguard::Logger& l) { l.peer({e, ep, suppressed}); };
  };
  auto drop = [&](DropReason r, wireguard::AddrPort from, std::uint64_t suppressed = 0) {
    return [=](const wireguard::Logger& l) { l.dropped({r, from, suppressed}); };
  };
  // Rekey handshakes with no third value log nothing, while the same completion carrying 2 is
  // logged at ok. The gave-up case turns the 18 it carries into 19 sends in its text.
  const Case cases[] = {
      {peer({K::kHandshakeSent, HandshakeCause::kNoSession}), "info",
       "WireGuard: gửi bắt tay tới 162.159.192.1:2408"},
      {peer({K::kHandshakeComplete, HandshakeCause::kNoSession}), "ok",
       "WireGuard: bắt tay thành công với 162.159.192.1:2408"},
      {peer({K::kHandshakeSent, HandshakeCause::kRekey}), "", ""},
      {peer({K::kHandshakeComplete, HandshakeCause::kRekey}), "", ""},
      {peer({K::kHandshakeComplete, HandshakeCause::kRekey, 2}), "ok",
       "WireGuard: bắt tay thành công với 162.159.192.1:2408"},
      {peer({K::kHandshakeRetry, HandshakeCause::kNoSession, 3}, 1), "info",
       "WireGuard: 162.159.192.1:2408 chưa trả lời bắt tay sau 5 giây, gửi lại (lần 3) (thêm 1 "
       "lần tương tự)"},
      {peer({K::kHandshakeGaveUp, HandshakeCause::kNoSession, 18, 4}), "warn",
       "WireGuard: ngừng bắt tay với 162.159.192.1:2408 sau 19 lần gửi không có trả lời, bỏ 4 "
       "gói đang chờ"},
      {peer({K::kHandshakeSent, HandshakeCause::kUnresponsive}), "info",
       "WireGuard: 162.159.192.1:2408 không gửi gì về sau 15 giây, bắt tay lại"},
      {peer({K::kHandshakeSent, HandshakeCause::kSessionExpired}), "info",
       "WireGuard: phiên với 162.159.192.1:2408 đã hết hạn, bắt tay lại"},
      {peer({K::kHandshakeSent, HandshakeCause::kEndpointChanged}), "info",
       "WireGuard: chuyển sang 162.159.192.1:2408, gửi bắt tay"},
      {peer({K::kKeysZeroed}), "warn",
       "WireGuard: không có phiên mới với 162.159.192.1:2408 sau 540 giây, đã xoá khoá phiên"},
      {peer({K::kCookieReceived}), "info",
       "WireGuard: 162.159.192.1:2408 đang quá tải, bắt tay lại với cookie"},
      {peer({K::kHandshakeAnswered}), "info", "WireGuard: trả lời bắt tay từ 162.159.192.1:2408"},
      {drop(DropReason::kInvalidMac1, ep), "warn",
       "WireGuard: bỏ gói từ 162.159.192.1:2408: invalid mac1"},
      {drop(DropReason::kNonzeroReserved, ep), "warn",
       "WireGuard: bỏ gói từ 162.159.192.1:2408: nonzero reserved bytes"},
      {drop(DropReason::kReplayedCounter, ep, 41), "info",
       "WireGuard: bỏ gói từ 162.159.192.1:2408: replayed counter (thêm 41 gói cùng lý do)"},
      {drop(DropReason::kNoPeerForDestination, {}), "info",
       "WireGuard: bỏ gói: no peer for destination"},
  };
  for (const auto& c : cases) {
    logging::RingLogger ring;
    c.report(NewTunnelLogger(&ring));
    auto entries = ring.Entries();
    if (c.level.empty()) {
      // The streamed message is built only when the check fails, that is, when an entry exists, so
      // at(0) cannot throw here.
      EXPECT_TRUE(entries.empty()) << entries.at(0).Message;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].Level, c.level) << c.message;
    EXPECT_EQ(entries[0].Module, "warp");
    EXPECT_EQ(entries[0].Message, c.message);
  }
  // Without a ring the device is given a silent logger (and skips the counting).
  const wireguard::Logger silent = NewTunnelLogger(nullptr);
  // Both are checked as booleans: each callback must be empty, not merely a function that does
  // nothing.
  EXPECT_FALSE(silent.peer);
  EXPECT_FALSE(silent.dropped);
}

}  // namespace
}  // namespace dovrelinth::warp
