// Enable, Disable, InstallWarp, ResetRecovery, and crash safety of the
// switch-on sequence.
#include <atomic>
#include <future>

#include "harness.h"

namespace dovrelinth::app::testing {
namespace {

// The registry and system-proxy fakes write each change they make to the journal. The crash test
// counts those changes and replays them, and other tests check that the journal stays empty after
// a refusal.
class Switch : public Harness {
 protected:
  // The user's machine with a bypass list too.
  void UserMachine() {
    // Adds a bypass list under the Chrome key before the harness's own user-machine setup.
    reg->Put("HKCU", kChromeKey, "ProxyBypassList", "<local>");
    Harness::UserMachine();
  }
  // True when any state snapshot went out with busy set. A refusal must happen before the busy
  // flag is raised, so it must leave this false.
  bool AnyBusyEvent() {
    for (const auto& s : events.Named(kEventStateUpdated))
      if (s["busy"] == true) return true;
    return false;
  }
};

TEST_F(Switch, EnableRunsItsStepsInOrder) {
  UserMachine();
  Build();
  // One Enable runs four busy steps in order: check the engine, connect, apply the browser
  // configuration, check the connection. Each step's log line follows it.
  OpResult r = c->Enable();
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_FALSE(r.snapshot.Busy);
  EXPECT_TRUE(r.snapshot.Active) << "engine connected and WinINet ours";
  EXPECT_TRUE(r.snapshot.Settings.Active);
  EXPECT_EQ(r.snapshot.Settings.AppliedPort, 40000);
  EXPECT_TRUE(r.snapshot.Diagnostics.Proxy.OK);
  EXPECT_EQ(BusyMessages(),
            (std::vector<std::string>{
                "Đang kiểm tra lõi Cloudflare 1.1.1.1...", "Đang kết nối 1.1.1.1 (an toàn RDP)...",
                "Đang áp dụng cấu hình cho trình duyệt...", "Đang kiểm tra kết nối 1.1.1.1..."}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "ok warp Đã kết nối 1.1.1.1 (WarpProxy · :40000)",
                        "ok safety Xác nhận RDP an toàn: tuyến không đổi",
                        "ok browser Đã áp dụng HTTP PAC 1.1.1.1 tức thời (chế độ all · không cần "
                        "mở lại trình duyệt)",
                        "ok browser Microsoft Edge đã bật 1.1.1.1 (WinINet PAC · all)",
                        "ok diag 1.1.1.1 sẵn sàng: IP=104.28.1.2 · POP=SIN · 34ms (IP gốc: "
                        "203.0.113.7)",
                    }));
  EXPECT_EQ(diag->Reports(), (std::vector<std::pair<int, bool>>{{40000, true}}));
  auto saved = SavedState();
  EXPECT_TRUE(saved.Active);
  EXPECT_EQ(saved.AppliedPort, 40000);
  // The system proxy the user had is stored as the backup, to be put back when switching off.
  EXPECT_EQ(*saved.WinINetBackup, kCorpWinINet);
  EXPECT_EQ(r.snapshot.Guard.Reason, "tuyến không đổi");
}

TEST_F(Switch, EnableRefusalsChangeNothing) {
  struct Case {
    const char* name;
    void (*setup)(config::State&);
    // Compared only when non-empty (*tc.err), so a refusal from the PAC builder may carry any
    // message.
    const char* err;  // empty: any error from the PAC builder
  };
  const Case cases[] = {
      {"no browser",
       [](config::State& s) {
         s.EnableEdge = false;
         s.EnableChrome = false;
       },
       "hãy bật ít nhất 1 trình duyệt (Microsoft Edge hoặc Google Chrome)"},
      {"invalid rule",
       [](config::State& s) {
         s.RoutingMode = "rules";
         s.Rules = {{"r1", "example.com", "proxy", "::not a proxy::", true}};
       },
       ""},
      {"empty domain list", [](config::State& s) { s.RoutingMode = "domains"; }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::State s;
    tc.setup(s);
    SaveState(s);
    Build();
    OpResult r = c->Enable();
    ASSERT_TRUE(r.err);
    if (*tc.err) {
      EXPECT_EQ(r.err.Message(), tc.err);
    }
    // A refusal comes before any step. There is no busy snapshot, no engine call and no journalled
    // change, and the stored state stays inactive.
    EXPECT_FALSE(AnyBusyEvent());
    EXPECT_TRUE(engine->Calls().empty());
    EXPECT_TRUE(journal->Lines().empty());
    EXPECT_FALSE(r.snapshot.Settings.Active);
    c.reset();
  }
}

TEST_F(Switch, EnableInstallsAMissingEngine) {
  // With the engine not installed, Enable installs it first. The install's done progress event is
  // also the second busy message, ahead of the connect step.
  engine->installed = false;
  Build();
  ASSERT_FALSE(c->Enable().err);
  EXPECT_EQ(engine->Calls().front(), "install");
  EXPECT_TRUE(Logged("info app Chưa có Cloudflare WARP — tự động cài lõi chính chủ..."));
  auto progress = events.Named(kEventInstallProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(util::DumpJSON(progress[0]),
            R"({"stage":"done","percent":100,"message":"Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"})");
  auto busy = BusyMessages();
  ASSERT_GE(busy.size(), 3u);
  EXPECT_EQ(busy[1], "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn");
  EXPECT_EQ(busy[2], "Đang kết nối 1.1.1.1 (an toàn RDP)...");
}

TEST_F(Switch, EnableEngineFailures) {
  struct Case {
    const char* name;
    bool installed;
    const char* installErr;
    const char* connectErr;
    const char* log;
  };
  const Case cases[] = {
      {"install", false, "không tải được", nullptr, "error app Cài đặt thất bại: không tải được"},
      {"connect", true, nullptr, "không có endpoint nào trả lời",
       "error warp không có endpoint "
       "nào trả lời"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh engine per case, so the errors set for one case cannot leak into the next.
    engine = std::make_shared<fakes::Engine>();
    engine->installed = tc.installed;
    if (tc.installErr) engine->installErr = util::Error::New(tc.installErr);
    if (tc.connectErr) engine->connectErr = util::Error::New(tc.connectErr);
    Build();
    OpResult r = c->Enable();
    ASSERT_TRUE(r.err);
    // The install error takes precedence when it is set; each case sets only one of the two
    // errors.
    EXPECT_EQ(r.err.Message(), tc.installErr ? tc.installErr : tc.connectErr);
    EXPECT_TRUE(Logged(tc.log));
    EXPECT_FALSE(r.snapshot.Busy);
    EXPECT_FALSE(r.snapshot.Settings.Active);
    EXPECT_TRUE(journal->Lines().empty());
    c.reset();
  }
}

TEST_F(Switch, SecondEnableWhileBusyIsRefused) {
  Build();
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  // The connect blocks until release, which holds the first Enable inside its connect step.
  engine->onConnect = [&](std::stop_token) {
    entered.set_value();
    releaseF.wait();
    return util::Error();
  };
  auto first = std::async(std::launch::async, [&] { return c->Enable(); });
  entered.get_future().wait();
  // The second call is refused, and its snapshot carries the busy message of the step in progress.
  OpResult second = c->Enable();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Message(), "đang xử lý tác vụ khác");
  EXPECT_TRUE(second.snapshot.Busy);
  EXPECT_EQ(second.snapshot.BusyMessage, "Đang kết nối 1.1.1.1 (an toàn RDP)...");
  // Settings are refused too while busy.
  OpResult settings = c->UpdateSettings(SettingsInput{});
  EXPECT_EQ(settings.err.Message(), "đang xử lý tác vụ khác, vui lòng đợi");
  release.set_value();
  EXPECT_FALSE(first.get().err);
  // Only one connect happened, so the refused call never reached the engine.
  EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"connect 40000"}));
}

TEST_F(Switch, RouteChangeAfterConnectingDisconnectsAtOnce) {
  UserMachine();
  Build();
  engine->onConnect = [&](std::stop_token) {
    route->Set(fakes::Route::Ethernet("10.0.0.1"));
    return util::Error();
  };
  OpResult r = c->Enable();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "đã tự ngắt để bảo vệ RDP: gateway đổi 192.168.1.1 -> 10.0.0.1");
  EXPECT_TRUE(
      Logged("error safety PHÁT HIỆN THAY ĐỔI ROUTE: gateway đổi 192.168.1.1 -> 10.0.0.1 — tự "
             "ngắt WARP!"));
  EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"connect 40000", "disconnect"}));
  EXPECT_FALSE(engine->Connected());
  EXPECT_TRUE(journal->Lines().empty()) << "nothing changed in the browsers";
  EXPECT_FALSE(r.snapshot.Guard.Safe);
  EXPECT_FALSE(r.snapshot.Settings.Active);
  EXPECT_FALSE(r.snapshot.Busy);
}

TEST_F(Switch, TunnelRouteIsNotTakenAsBaseline) {
  // A route through a tunnel interface is not taken as the baseline, so Enable makes no route
  // check after connecting.
  route->Set({9, "WireGuard Tunnel", "10.2.0.1", 5, true});
  Build();
  ASSERT_FALSE(c->Enable().err);  // no baseline: no route check
  EXPECT_EQ(route->Checks(), 0);
}

TEST_F(Switch, FailingPolicyWriteLeavesRoutingRecordedActive) {
  UserMachine();
  // Every write of ProxySettings fails. Without the backend, the Edge policy write is the step
  // that fails, after the backup has been taken.
  reg->FailWritesOf("ProxySettings");
  Build(/*withBackend=*/false);
  OpResult r = c->Enable();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "ghi Edge ProxySettings (HKCU): access denied: ProxySettings");
  EXPECT_TRUE(Logged(
      "error browser Không bật được cấu hình Edge: ghi Edge ProxySettings (HKCU): access denied: "
      "ProxySettings"));
  EXPECT_FALSE(r.snapshot.Busy);
  // Recorded active with its backup, so that switching off undoes it.
  auto saved = SavedState();
  EXPECT_TRUE(saved.Active);
  ASSERT_TRUE(saved.EdgeBackup);
  EXPECT_EQ(saved.EdgeBackup->ProxySettings, R"({"ProxyMode":"system"})");
}

TEST_F(Switch, ProxiedCheckFailureStillSucceeds) {
  // The proxied trace fails while the port is open, so Enable only warns and still succeeds.
  diag->proxyOK = false;
  Build();
  OpResult r = c->Enable();
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Logged("warn diag Kết nối mở nhưng chưa kiểm tra được IP: proxy trace failed"));
}

TEST_F(Switch, DisableWithNothingActive) {
  UserMachine();
  Build();
  OpResult r = c->Disable();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.snapshot.Busy);
  EXPECT_EQ(BusyMessages(),
            (std::vector<std::string>{"Đang tắt 1.1.1.1 và trả trình duyệt về mạng gốc..."}));
  // No backup, and nothing of ours in place: the user's system proxy and
  // the browsers' own values stay as they are.
  EXPECT_EQ(sys->Current(), kCorpWinINet);
  EXPECT_EQ(reg->All(), initialReg);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "ok browser Đã gỡ WinINet PAC 1.1.1.1 — trình duyệt quay về mạng gốc "
                        "ngay lập tức",
                        "ok browser Đã đưa Microsoft Edge về mạng gốc",
                        "info browser Đã đưa Google Chrome về mạng gốc",
                        "ok warp Đã ngắt kết nối 1.1.1.1",
                    }));
  // The diagnostics report port 40000 as closed once routing is off.
  EXPECT_EQ(diag->Reports(), (std::vector<std::pair<int, bool>>{{40000, false}}));
  EXPECT_FALSE(r.snapshot.Settings.Active);
}

TEST_F(Switch, DisableWarnsAndGoesOn) {
  UserMachine();
  Build();
  ASSERT_FALSE(c->Enable().err);
  // Both the system-proxy restore and the disconnect fail. Disable logs each as a warning, carries
  // on with the remaining steps, and returns no error.
  sys->failRestore = true;
  engine->disconnectErr = util::Error::New("busy device");
  OpResult r = c->Disable();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Logged("warn browser Lỗi khi khôi phục WinINet PAC: restore failed"));
  EXPECT_TRUE(Logged("ok browser Đã đưa Microsoft Edge về mạng gốc"));
  EXPECT_TRUE(Logged("warn warp Lỗi khi ngắt WARP: busy device"));
  auto saved = SavedState();
  EXPECT_FALSE(saved.Active);
  EXPECT_EQ(saved.AppliedPort, 0);
  // The WinINet backup that could not be put back is kept for a retry.
  ASSERT_TRUE(saved.WinINetBackup);
  sys->failRestore = false;
  (void)c->Disable();
  EXPECT_EQ(sys->Current(), kCorpWinINet);
  EXPECT_FALSE(SavedState().WinINetBackup);
}

TEST_F(Switch, DisableDuringEnableWins) {
  UserMachine();
  Build();
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  engine->onConnect = [&](std::stop_token ctx) {
    entered.set_value();
    // Once the Disable has begun, which ends the switch-on's context; then
    // the connection finishes all the same.
    cancelled = fakes::WaitStop(ctx, std::chrono::seconds(20));
    return util::Error();  // connects anyway
  };
  auto enable = std::async(std::launch::async, [&] { return c->Enable(); });
  entered.get_future().wait();
  // Disable starts while the connect is blocked and ends the switch-on's stop token. The connect
  // still succeeds afterwards, yet Enable returns an error and everything ends switched off.
  auto disable = std::async(std::launch::async, [&] { return c->Disable(); });
  OpResult e = enable.get();
  OpResult d = disable.get();
  EXPECT_TRUE(cancelled) << "the Disable ends the switch-on's context";
  EXPECT_FALSE(d.err);
  ASSERT_TRUE(e.err);
  EXPECT_FALSE(engine->Connected());
  EXPECT_FALSE(c->StateCopy().Active);
  EXPECT_EQ(sys->Current(), kCorpWinINet);
  EXPECT_EQ(reg->All(), initialReg);
}

// Switching off with no backup stored puts back only what is recognisably
// ours: a system proxy the user set (automatic detection with a WPAD
// script, a company PAC, a manual proxy) stays exactly as it is.
TEST_F(Switch, DisableAndResetLeaveASystemProxyThatIsNotOurs) {
  // What the system proxy should read after our own PAC is removed when no backup is stored.
  const config::WinINetBackup direct{1, ""};
  struct Case {
    const char* name;
    config::WinINetBackup before;
    config::WinINetBackup after;
  };
  const Case cases[] = {
      {"WPAD", {9, "http://wpad.corp.example/wpad.dat"}, {9, "http://wpad.corp.example/wpad.dat"}},
      {"company PAC", kCorpWinINet, kCorpWinINet},
      {"manual proxy", {3, ""}, {3, ""}},
      {"our PAC left by a crash", {5, OurPACURL()}, direct},
  };
  // Each case runs through both Disable and ResetRecovery, which must give the same result.
  for (bool reset : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (reset ? " (reset)" : " (disable)"));
      // No backup is saved, so the value in place at Build is all the Controller has to judge by.
      sys->Put(tc.before);
      Build();
      OpResult r = reset ? c->ResetRecovery() : c->Disable();
      EXPECT_FALSE(r.err);
      EXPECT_EQ(sys->Current(), tc.after);
      EXPECT_FALSE(SavedState().WinINetBackup);
      c.reset();
    }
  }
}

// A system that keeps no automatic-configuration URL (Wine) reads back as
// plain direct after the switch-on: that reading is the program's own, so
// the user's manual proxy comes back; a setting the user made since is
// still left alone.
TEST_F(Switch, SystemThatKeepsNoURLGetsItsBackupBack) {
  const config::WinINetBackup manual{2, ""};  // as Wine reports ProxyEnable 1
  const config::WinINetBackup wpad{9, "http://wpad.corp.example/wpad.dat"};
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    config::WinINetBackup after;
    bool leftAlone;
  };
  const Case cases[] = {
      {"untouched", [] {}, manual, false},
      {"user changed it since", [&] { sys->Put(wpad); }, wpad, true},
  };
  for (bool reset : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (reset ? " (reset)" : " (disable)"));
      // A fresh fake per case, whose read-back drops the automatic-configuration URL.
      sys = std::make_shared<fakes::SysProxy>(journal);
      sys->keepsNoURL = true;
      sys->Put(manual);
      Build();
      ASSERT_FALSE(c->Enable().err);
      // After switch-on, the system reads back as plain direct {1, ""}, while the backup keeps the
      // manual setting {2, ""}.
      ASSERT_EQ(sys->Current(), (config::WinINetBackup{1, ""}));
      ASSERT_EQ(SavedState().WinINetBackup, manual);
      tc.meanwhile();
      OpResult r = reset ? c->ResetRecovery() : c->Disable();
      EXPECT_FALSE(r.err);
      EXPECT_EQ(sys->Current(), tc.after);
      EXPECT_FALSE(SavedState().WinINetBackup);
      // The line about keeping the current value and dropping the backup appears only when the
      // user changed the setting in the meantime.
      EXPECT_EQ(Logged("info browser Giữ nguyên cấu hình WinINet hiện tại (không phải do 1.1.1.1 "
                       "đặt) — bỏ bản sao lưu cũ"),
                tc.leftAlone)
          << ::testing::PrintToString(Logs());
      c.reset();
    }
  }
}

TEST_F(Switch, InstallAndReset) {
  Build();
  OpResult r = c->InstallWarp();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(BusyMessages(),
            (std::vector<std::string>{"Đang cài lõi Cloudflare 1.1.1.1 chính chủ...",
                                      "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"}));
  EXPECT_FALSE(r.snapshot.Busy);
  // A failing install returns the engine's error and logs it under installer.
  engine->installErr = util::Error::New("hỏng");
  r = c->InstallWarp();
  EXPECT_EQ(r.err.Message(), "hỏng");
  EXPECT_TRUE(Logged("error installer hỏng"));

  // A fresh logger before rebuilding, so the recovery's own lines are the first and last entries.
  log = std::make_shared<logging::RingLogger>();
  c.reset();
  Build();
  r = c->ResetRecovery();
  EXPECT_FALSE(r.err);
  auto logs = Logs();
  EXPECT_EQ(logs.front(), "info recovery Đang khôi phục sạch cấu hình trình duyệt về mạng gốc...");
  EXPECT_EQ(logs.back(), "ok recovery Khôi phục hoàn tất");
}

// The process dies right after each single change the switch-on makes to
// the machine; the next start must put every value back exactly.
TEST_F(Switch, CrashAtEveryStepIsRecoveredAtNextStart) {
  struct Config {
    const char* name;
    bool edge, chrome, backend;
  };
  const Config configs[] = {
      {"edge", true, false, true},
      {"chrome", false, true, true},
      {"both", true, true, true},
      {"policies only", true, true, false},
  };
  for (const auto& cfg : configs) {
    // How many changes a full switch-on makes.
    auto setup = [&] {
      // A fresh registry and system proxy sharing the journal, so each pass starts from the same
      // user machine and the same stored browser choice.
      reg = std::make_shared<fakes::Registry>(journal);
      sys = std::make_shared<fakes::SysProxy>(journal);
      engine = std::make_shared<fakes::Engine>();
      UserMachine();
      config::State s;
      s.EnableEdge = cfg.edge;
      s.EnableChrome = cfg.chrome;
      SaveState(s);
    };
    setup();
    Build(cfg.backend);
    ASSERT_FALSE(c->Enable().err);
    // The number of journalled changes a full switch-on makes. For example, a total of 3 gives
    // three passes, crashing after change 1, 2 and 3.
    const std::size_t total = journal->Lines().size();
    ASSERT_GT(total, 0u);
    c.reset();

    for (std::size_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(cfg.name) + " crash after change " + std::to_string(n));
      setup();
      Build(cfg.backend);
      // The journal throws Crash on the nth change, leaving the machine as a dying process would.
      // CrashAt(0) switches this off again before teardown.
      journal->CrashAt(n);
      EXPECT_THROW((void)c->Enable(), fakes::Crash);
      journal->CrashAt(0);
      c.reset();

      // Next start: nothing listens on the port.
      Build(cfg.backend);
      // Self-heal on the next start must restore the registry and the system proxy, clear the
      // active flag and drop every backup.
      c->selfHealOnStartup(nullptr);
      EXPECT_EQ(reg->All(), initialReg);
      // The system proxy is compared only when the backend is present.
      if (cfg.backend) {
        EXPECT_EQ(sys->Current(), kCorpWinINet);
      }
      auto saved = SavedState();
      EXPECT_FALSE(saved.Active);
      EXPECT_FALSE(saved.WinINetBackup || saved.EdgeBackup || saved.ChromeBackup);
      c.reset();
    }
  }
}

}  // namespace
}  // namespace dovrelinth::app::testing
