// Start hooks, self-healing, the route guard, the tray glue and shut-down.
#include <atomic>
#include <thread>

#include "harness.h"
#include "runtime/runtime.h"

namespace dovrelinth::app::testing {
namespace {

// Adds waits on the Controller's event stream to the Harness. They serve results that come from
// background work the Controller starts, rather than from the call under test.
class Life : public Harness {
 protected:
  // True once a "state:updated" event after the first `from` events shows
  // the stored flag as given.
  bool WaitStoredActive(bool active, std::size_t from) {
    // The scan starts at index from, so a state event emitted before the trigger cannot satisfy
    // the wait, even if it already shows the wanted flag.
    return events.WaitFor([&](const auto& evs) {
      for (std::size_t i = from; i < evs.size(); ++i)
        if (evs[i].first == kEventStateUpdated && evs[i].second["settings"]["active"] == active)
          return true;
      return false;
    });
  }
  // Joins each log-entry event into "level module message", the same form Logs() builds from the
  // logger. Lines written by the start's background tasks can then be awaited instead of polled.
  bool WaitLogged(const std::string& line) {
    return events.WaitFor([&](const auto& evs) {
      for (const auto& [name, payload] : evs)
        if (name == kEventLogEntry && std::string(payload["level"]) + " " +
                                              std::string(payload["module"]) + " " +
                                              std::string(payload["message"]) ==
                                          line)
          return true;
      return false;
    });
  }
  // Builds an Edge policy value whose PAC URL comes from OurPACURL, so self-heal recognises it as
  // a value of ours. The port argument only changes the port inside that URL.
  std::string EdgePolicyOurs(int port = 40000) {
    return R"({"ProxyMode":"pac_script","ProxyPacUrl":")" + OurPACURL(port) + R"("})";
  }
};

// A web start writes the start line and the route baseline, then the first diagnostics. After
// timing.updateCheckDelay (10 ms here) it runs a silent update check. Shutdown closes the tray
// exactly once, and the update clean-up is handed the process's own executable.
TEST_F(Life, WebStartRunsTheStartSequence) {
  Build();
  c->StartupWebMode(nullptr, "http://127.0.0.1:5555/");
  EXPECT_TRUE(
      WaitLogged("info app Khởi động Orvantix Dovrelinth v1.3.0 (Windows 10.0.22631 · web "
                 "(http://127.0.0.1:5555/) · Admin=false)"));
  EXPECT_TRUE(WaitLogged("ok safety RDP Route Guard khóa tuyến gốc: Ethernet · GW 192.168.1.1"));
  // The first diagnostics and, a little later, the silent update check.
  EXPECT_TRUE(WaitLogged("info diag IP gốc: 203.0.113.7 (12ms) | 1.1.1.1: false ()"));
  // Nothing announces the update check, so its counter is polled until it reaches one.
  EXPECT_TRUE(Eventually([&] { return updates->checks.load() == 1; }));
  ASSERT_TRUE(trays->tray);
  EXPECT_EQ(trays->tray->Tooltip(), "Orvantix Dovrelinth · 1.1.1.1");
  auto snap = c->GetSnapshot();
  EXPECT_TRUE(snap.Guard.Safe);
  EXPECT_FALSE(snap.Guard.CheckedAt.empty());
  // The silent check logs nothing when no newer version exists.
  for (const auto& l : Logs()) EXPECT_EQ(l.find(" update "), std::string::npos) << l;
  EXPECT_TRUE(shell->Calls().empty()) << "web mode never touches the desktop window";
  c->Shutdown(nullptr);
  EXPECT_EQ(trays->tray->closed.load(), 1);
  // Destroying the Controller waits for its background work, so cleaned is complete before it is
  // read.
  c.reset();  // waits for the start's background work
  // The fake's mutex is taken because cleaned is written from a background thread.
  std::lock_guard l(updates->mu_);
  EXPECT_EQ(updates->cleaned, std::vector<fs::path>{process->exe});
}

// The clean-up of an update's leftovers may retry for a while (the old
// program still holds its file). It is the Controller's background work on
// the runtime's blocking pool: shutdown stops it, and the Controller never
// leaves it running behind.
TEST_F(Life, CleanupOfAnUpdateIsOwnedAndStoppedAtShutdown) {
  // Because hostRuntime is non-null, the Controller runs its background work on this runtime's
  // blocking pool. This lets the hook check OnPoolThread.
  runtime::Runtime rt;
  hostRuntime = &rt;
  // There are two passes: an explicit Shutdown followed by destruction, and destruction alone. In
  // both, the clean-up must be stopped and finished by the time the Controller is gone.
  for (const bool shutdownFirst : {true, false}) {
    SCOPED_TRACE(shutdownFirst ? "Shutdown" : "destroyed without Shutdown");
    std::atomic<bool> started{false}, onPool{false}, stopped{false}, returned{false};
    std::atomic<bool> giveUp{false};
    // This object is declared after rt, so it runs before rt is destroyed. Even if an ASSERT
    // returns early, it frees the hook's loop and destroys the Controller while its runtime still
    // exists.
    AtExit release{[&] {
      giveUp = true;
      c.reset();  // before the runtime it runs on
    }};
    // The hook's loop ends only on giveUp or a stop request. stopped records whether the stop
    // request was what ended it.
    updates->onCleanup = [&](std::stop_token stop) {
      onPool = rt.Blocking().OnPoolThread();
      started = true;
      // Retries for as long as the file stays held, here: until stopped.
      while (!giveUp && !stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stopped = stop.stop_requested();
      // returned becomes true only after this extra 50 ms. Seeing it set right after c.reset()
      // shows that the Controller waited for the task to return, not merely that it asked it to
      // stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last attempt
      returned = true;
    };
    Build();
    c->StartupWebMode(nullptr, "u");
    // Waits at most 2000 × 5 ms, that is 10 s, for the pool to start the task.
    for (int i = 0; i < 2000 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(started);
    EXPECT_TRUE(onPool);
    if (shutdownFirst) {
      c->Shutdown(nullptr);
      for (int i = 0; i < 2000 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(returned);
    }
    // Without Shutdown, this reset is the first stop request. In either pass, returned and stopped
    // must already hold when it comes back.
    c.reset();
    // Gone with the Controller, never after it.
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stopped);
  }
  // The hook refers to locals of the finished loop iterations, so it is cleared before anything
  // could call it again.
  updates->onCleanup = nullptr;
}

// Uses two Controllers in turn. In the first, capturing the baseline route fails. In the second,
// the default route goes through a tunnel. Each start logs a warning of its own instead of the
// baseline line.
TEST_F(Life, StartLinesForMissingAndTunnelRoutes) {
  route->failCapture = true;
  Build();
  c->StartupWebMode(nullptr, "u");
  EXPECT_TRUE(
      Logged("warn safety Không lấy được tuyến mặc định ban đầu: GetBestRoute failed with error "
             "code 1232"));
  c->Shutdown(nullptr);
  c.reset();

  route->failCapture = false;
  route->Set({12, "Cloudflare WARP", "172.16.0.1", 1, true});
  Build();
  c->StartupWebMode(nullptr, "u");
  EXPECT_TRUE(
      Logged("warn safety Tuyến mặc định hiện đang qua tunnel Cloudflare WARP (172.16.0.1)"));
  c->Shutdown(nullptr);
}

// A stale Active flag plus a backup, and nothing answers on the stored port. Self-heal puts the
// Edge value back from the backup and clears Active, AppliedPort and the backup in the file.
TEST_F(Life, SelfHealRestoresLeftoversWhenNothingListens) {
  // A crash left Edge pointing at the proxy, with its backup in the file.
  reg->Put("HKCU", kEdgeKey, "ProxySettings", EdgePolicyOurs());
  config::State s;
  s.Active = true;
  s.AppliedPort = 40000;
  config::RegistryBackup b;
  b.Scope = "HKCU";
  b.HasProxySettings = true;
  b.ProxySettings = R"({"ProxyMode":"system"})";
  s.EdgeBackup = b;
  SaveState(s);
  Build();
  // Self-heal is called directly rather than through a start, so the log holds exactly its two
  // lines and nothing from diagnostics or the guard.
  c->selfHealOnStartup(nullptr);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "warn recovery Phát hiện cấu hình proxy cũ (WinINet=false · HKCU/) khi "
                        "dịch vụ 1.1.1.1 đang tắt — tự khôi phục mạng gốc",
                        "ok recovery Đã khôi phục trình duyệt về mạng gốc",
                    }));
  EXPECT_EQ(reg->Get("HKCU", kEdgeKey, "ProxySettings"), R"({"ProxyMode":"system"})");
  auto saved = SavedState();
  EXPECT_FALSE(saved.Active);
  EXPECT_EQ(saved.AppliedPort, 0);
  EXPECT_FALSE(saved.EdgeBackup);
}

// A backup is put back at start only where the value in place is
// recognisably ours; a value the user has changed since stays, its backup
// is dropped, and one line says so.
TEST_F(Life, SelfHealLeavesValuesChangedSinceAlone) {
  // The user's current system proxy differs from the stored backup and is not a URL of ours, so it
  // must survive the heal.
  const config::WinINetBackup userNow{9, "http://wpad.corp.example/wpad.dat"};
  const std::string edgeUserNow =
      R"({"ProxyMode":"fixed_servers","ProxyServer":"proxy.corp.example:3128"})";
  config::RegistryBackup edgeBackup;
  edgeBackup.Scope = "HKCU";
  edgeBackup.HasProxySettings = true;
  edgeBackup.ProxySettings = R"({"ProxyMode":"system"})";
  config::RegistryBackup chromeBackup;
  chromeBackup.Scope = "HKCU";
  chromeBackup.HasProxyMode = true;
  chromeBackup.ProxyMode = "fixed_servers";
  chromeBackup.HasProxyServer = true;
  chromeBackup.ProxyServer = "corp.example:8080";

  // stored fills in the file's backups and machine sets the live values. leftAlone names each
  // component whose "kept" line must be logged, and check asserts the live values afterwards.
  struct Case {
    const char* name;
    std::function<void(config::State&)> stored;
    std::function<void()> machine;
    std::vector<std::string> leftAlone;
    std::function<void()> check;
  };
  // The last case judges each backup on its own. The Edge value is still ours and is restored,
  // while the system proxy the user changed is kept.
  const Case cases[] = {
      {"system proxy changed since",
       [&](config::State& s) {
         s.WinINetBackup = config::WinINetBackup{5, "http://old.example/p.pac"};
       },
       [&] { sys->Put(userNow); },
       {"WinINet"},
       [&] { EXPECT_EQ(sys->Current(), userNow); }},
      {"Edge policy changed since",
       [&](config::State& s) { s.EdgeBackup = edgeBackup; },
       [&] { reg->Put("HKCU", kEdgeKey, "ProxySettings", edgeUserNow); },
       {"Microsoft Edge"},
       [&] { EXPECT_EQ(reg->Get("HKCU", kEdgeKey, "ProxySettings"), edgeUserNow); }},
      {"Chrome policy changed since",
       [&](config::State& s) { s.ChromeBackup = chromeBackup; },
       [&] {
         reg->Put("HKCU", kChromeKey, "ProxyMode", "fixed_servers");
         reg->Put("HKCU", kChromeKey, "ProxyServer", "newproxy.corp.example:3128");
       },
       {"Google Chrome"},
       [&] {
         EXPECT_EQ(reg->Get("HKCU", kChromeKey, "ProxyServer"), "newproxy.corp.example:3128");
       }},
      {"Edge still ours, system proxy changed since",
       [&](config::State& s) {
         s.EdgeBackup = edgeBackup;
         s.WinINetBackup = config::WinINetBackup{5, "http://old.example/p.pac"};
       },
       [&] {
         reg->Put("HKCU", kEdgeKey, "ProxySettings", EdgePolicyOurs());
         sys->Put(userNow);
       },
       {"WinINet"},
       [&] {
         EXPECT_EQ(sys->Current(), userNow);
         EXPECT_EQ(reg->Get("HKCU", kEdgeKey, "ProxySettings"), R"({"ProxyMode":"system"})");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh fakes per case keep one case's values out of the next. Build picks them up through the
    // PolicyManager it creates and through SetSystemProxyBackend.
    reg = std::make_shared<fakes::Registry>(journal);
    sys = std::make_shared<fakes::SysProxy>(journal);
    config::State s;
    s.Active = true;
    s.AppliedPort = 40000;
    tc.stored(s);
    SaveState(s);
    tc.machine();
    Build();
    c->selfHealOnStartup(nullptr);
    tc.check();
    for (const std::string& what : tc.leftAlone)
      EXPECT_TRUE(Logged("info recovery Giữ nguyên cấu hình " + what +
                         " hiện tại (không phải do 1.1.1.1 đặt) — bỏ bản sao lưu cũ"))
          << ::testing::PrintToString(Logs());
    auto saved = SavedState();
    EXPECT_FALSE(saved.Active);
    // Whether a value was restored or kept, every backup is dropped and Active is cleared.
    EXPECT_FALSE(saved.WinINetBackup || saved.EdgeBackup || saved.ChromeBackup);
    // The previous Controller is destroyed before the next case rewrites the state file.
    c.reset();
  }
}

// The system proxy already carries our PAC URL for port 41000, and something answers there.
// Self-heal therefore adopts the session and saves Active with AppliedPort 41000, undoing nothing.
TEST_F(Life, SelfHealAdoptsARunningSession) {
  sys->Put({5, OurPACURL(41000)});
  config::State s;
  s.ProxyPort = 41000;
  SaveState(s);
  diag->Open(41000);
  Build();
  // The journal is cleared after Build, so an empty journal afterwards means self-heal changed no
  // registry value and no system proxy.
  journal->Clear();
  c->selfHealOnStartup(nullptr);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "info recovery Đã đồng bộ phiên 1.1.1.1 đang hoạt động sẵn (:41000)"}));
  EXPECT_TRUE(journal->Lines().empty()) << "nothing removed";
  auto saved = SavedState();
  EXPECT_TRUE(saved.Active);
  EXPECT_EQ(saved.AppliedPort, 41000);
}

// The stored flag is true, but nothing of ours is on the machine and nothing listens. Self-heal
// logs nothing and keeps the stored flag, while the snapshot still reports inactive.
TEST_F(Life, SelfHealLeavesAStoredFlagAloneWithoutLeftovers) {
  config::State s;
  s.Active = true;
  SaveState(s);
  Build();
  c->selfHealOnStartup(nullptr);
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(c->StateCopy().Active);
  EXPECT_FALSE(c->GetSnapshot().Active);
}

TEST_F(Life, GuardStopsRoutingWhenTheRouteMoves) {
  sys->Put({5, "http://corp.example/proxy.pac"});
  reg->Put("HKCU", kChromeKey, "ProxyServer", "corp.example:8080");
  config::State s;
  s.EnableChrome = true;  // Edge and Chrome
  SaveState(s);
  Build();
  c->StartupWebMode(nullptr, "u");
  diag->Open(40000);
  ASSERT_FALSE(c->Enable().err);
  ASSERT_TRUE(engine->Connected());
  // Waits for one periodic check first, so the guard's loop is running before the route moves.
  ASSERT_TRUE(Eventually([&] { return route->Checks() >= 1; }));

  // Only events from this point on count toward the wait.
  const std::size_t from = events.All().size();
  route->Set(fakes::Route::Ethernet("10.0.0.1"));
  ASSERT_TRUE(WaitStoredActive(false, from)) << "within a guard period";
  EXPECT_TRUE(Logged(
      "error safety CẢNH BÁO RDP: gateway đổi 192.168.1.1 -> 10.0.0.1 — tự ngắt WARP để giữ an "
      "toàn RDP!"));
  EXPECT_FALSE(engine->Connected());
  EXPECT_EQ(sys->Current(), (config::WinINetBackup{5, "http://corp.example/proxy.pac"}));
  EXPECT_EQ(reg->Get("HKCU", kChromeKey, "ProxyServer"), "corp.example:8080");
  auto saved = SavedState();
  EXPECT_FALSE(saved.Active);
  EXPECT_EQ(saved.AppliedPort, 0);
  EXPECT_FALSE(saved.WinINetBackup);
  EXPECT_FALSE(c->GetSnapshot().Guard.Safe);
  c->Shutdown(nullptr);
}

// The emergency stop keeps a backup whose restore failed.
TEST_F(Life, GuardKeepsTheWinINetBackupWhenItsRestoreFails) {
  // verifyRouteSafety is called directly, without a start, so no periodic guard runs beside it.
  // When restoring the system proxy fails, the stop still disconnects and clears Active, but it
  // keeps that backup in the file.
  sys->Put({5, "http://corp.example/proxy.pac"});
  Build();
  ASSERT_FALSE(c->Enable().err);
  route->Set(fakes::Route::Ethernet("10.0.0.1"));
  sys->failRestore = true;
  c->verifyRouteSafety();
  EXPECT_FALSE(engine->Connected());
  auto saved = SavedState();
  EXPECT_FALSE(saved.Active);
  ASSERT_TRUE(saved.WinINetBackup);
  EXPECT_EQ(*saved.WinINetBackup, (config::WinINetBackup{5, "http://corp.example/proxy.pac"}));
  // Once restoring works again, Disable puts the kept backup back.
  sys->failRestore = false;
  (void)c->Disable();
  EXPECT_EQ(sys->Current(), (config::WinINetBackup{5, "http://corp.example/proxy.pac"}));
}

// With nothing switched on, a moved route only changes the recorded verdict. The engine gets no
// call, and no log line has the error level.
TEST_F(Life, GuardOnlyRecordsWhileInactive) {
  Build();
  c->StartupWebMode(nullptr, "u");
  route->Set(fakes::Route::Ethernet("10.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return route->Checks() >= 2; }));
  // The verdict is recorded; nothing is undone, nothing logged as an error.
  EXPECT_TRUE(Eventually([&] { return !c->GetSnapshot().Guard.Safe; }));
  // rfind with position 0 tests only for a prefix, so this finds lines whose level is error.
  for (const auto& l : Logs()) EXPECT_EQ(l.rfind("error", 0), std::string::npos) << l;
  EXPECT_TRUE(engine->Calls().empty());
  c->Shutdown(nullptr);
  // After shut-down the guard no longer runs.
  const int checks = route->Checks();
  // Four guard periods (200 ms) with an unchanged count show that the periodic guard stopped at
  // shut-down.
  std::this_thread::sleep_for(timing.guardPeriod * 4);
  EXPECT_EQ(route->Checks(), checks);
}

// With CleanupOnExit set, Shutdown logs the exit line, disconnects, saves Active false and
// restores the company PAC. Without it, all of these are left as they are. The tray is closed in
// both passes.
TEST_F(Life, ShutdownCleansUpOnlyWhenAsked) {
  for (bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup);
    sys->Put({5, "http://corp.example/proxy.pac"});
    config::State s;
    s.CleanupOnExit = cleanup;
    SaveState(s);
    Build();
    c->StartupWebMode(nullptr, "u");
    ASSERT_FALSE(c->Enable().err);
    // The tray pointer is held so its closed count can still be read after the shut-down.
    auto tray = trays->tray;
    c->Shutdown(nullptr);
    EXPECT_EQ(tray->closed.load(), 1);
    EXPECT_EQ(Logged("info app Thoát ứng dụng: tự động gỡ proxy trình duyệt và ngắt 1.1.1.1..."),
              cleanup);
    EXPECT_EQ(engine->Connected(), !cleanup);
    EXPECT_EQ(SavedState().Active, !cleanup);
    EXPECT_EQ(sys->Current() == (config::WinINetBackup{5, "http://corp.example/proxy.pac"}),
              cleanup);
    c.reset();
    // Each pass starts with a new engine fake, so the connection left from a pass without clean-up
    // does not carry over.
    engine = std::make_shared<fakes::Engine>();
  }
}

// In web mode, OnToggle calls Enable or Disable depending on IsActive. OnShow and OnQuit reach the
// web callbacks once each. HideToTray refuses, logs nothing and leaves the tooltip unchanged.
TEST_F(Life, TrayCallbacks) {
  Build();
  int webQuits = 0, webOpens = 0;
  c->SetWebQuit([&] { webQuits++; });
  c->SetWebOpen([&] { webOpens++; });
  c->StartupWebMode(nullptr, "u");
  auto tray = trays->tray;
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->cb.IsActive());
  tray->cb.OnToggle();  // off -> Enable
  EXPECT_TRUE(tray->cb.IsActive());
  EXPECT_TRUE(engine->Connected());
  tray->cb.OnToggle();  // on -> Disable
  EXPECT_FALSE(tray->cb.IsActive());
  EXPECT_FALSE(engine->Connected());
  tray->cb.OnShow();
  tray->cb.OnQuit();
  EXPECT_EQ(webOpens, 1);
  EXPECT_EQ(webQuits, 1);
  // Hiding is a desktop-mode operation only.
  EXPECT_FALSE(c->HideToTray());
  EXPECT_EQ(tray->Tooltip(), "Orvantix Dovrelinth · 1.1.1.1");
  EXPECT_FALSE(
      Logged("info app Đã ẩn cửa sổ xuống khay hệ thống (bấm icon góc dưới phải để mở "
             "lại)"));
  c->Shutdown(nullptr);
}

TEST_F(Life, DesktopWindowFollowsTheHost) {
  config::State s;
  s.Theme = "dark";
  SaveState(s);
  Build();
  int webQuits = 0;
  c->SetWebQuit([&] { webQuits++; });
  // The start gets a non-null context, so this is desktop mode. The window receives the stored
  // theme and its background colour, and OnQuit quits the window instead of calling the web-quit
  // callback.
  c->Startup(std::make_shared<int>(7));
  EXPECT_EQ(shell->WindowCalls(), (std::vector<std::string>{"dark", "bg 11,13,20,255"}));
  EXPECT_FALSE(c->HideToTray());
  EXPECT_EQ(trays->tray->Tooltip(), "Orvantix Dovrelinth · 1.1.1.1 (chạy nền)");
  EXPECT_TRUE(
      Logged("info app Đã ẩn cửa sổ xuống khay hệ thống (bấm icon góc dưới phải để mở lại)"));
  c->ShowFromTray();
  trays->tray->cb.OnQuit();
  EXPECT_EQ(shell->WindowCalls(), (std::vector<std::string>{"dark", "bg 11,13,20,255", "hide",
                                                            "unminimise", "show", "quit"}));
  EXPECT_EQ(webQuits, 0);
  ASSERT_FALSE(c->Enable().err);
  (void)c->HideToTray();
  // The tooltip also reflects an active session while the window is hidden.
  EXPECT_EQ(trays->tray->Tooltip(), "Orvantix Dovrelinth · 1.1.1.1 đang bật");
  c->Shutdown(nullptr);
}

// If the tray cannot be created, the start, hiding and shut-down go on without it. No log line
// mentions the tray.
TEST_F(Life, NoTrayIsSilent) {
  trays->fail = true;
  Build();
  c->StartupWebMode(nullptr, "u");
  EXPECT_FALSE(c->HideToTray());
  c->Shutdown(nullptr);
  for (const auto& l : Logs()) EXPECT_EQ(l.find("tray"), std::string::npos);
}

}  // namespace
}  // namespace dovrelinth::app::testing
