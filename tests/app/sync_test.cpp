// Browser policy synchronisation and the WinINet inspection.
#include <future>

#include "harness.h"
#include "util/fs.h"

namespace dovrelinth::app::testing {
namespace {

constexpr const char* kDirectOnly = R"({"ProxyMode":"direct"})";

class Sync : public Harness {
 protected:
  void Routing(bool edge, bool chrome, const std::string& mode = "all") {
    config::State s;
    s.EnableEdge = edge;
    s.EnableChrome = chrome;
    s.RoutingMode = mode;
    s.Domains = {"example.com"};
    s.Active = true;
    s.AppliedPort = 40000;
    SaveState(s);
  }
  bool WinINetOurs() {
    auto cur = sys->Current();
    return (cur.Flags & 4) && browser::InspectManagedPAC(cur.AutoConfigURL).Managed;
  }
};

TEST_F(Sync, OutcomeTableWithSystemProxy) {
  struct Row {
    bool edge, chrome;
    bool wininetOurs;
    const char* edgeValue;   // Edge ProxySettings afterwards
    const char* chromeMode;  // Chrome ProxyMode afterwards
  };
  const Row rows[] = {
      {true, true, true, R"({"ProxyMode":"system"})", "fixed_servers"},
      {true, false, true, R"({"ProxyMode":"system"})", "direct"},
      {false, true, true, kDirectOnly, "fixed_servers"},
      {false, false, false, R"({"ProxyMode":"system"})", "fixed_servers"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.edge) + "/" + std::to_string(row.chrome));
    UserMachine();
    Routing(row.edge, row.chrome);
    Build();
    ASSERT_FALSE(c->syncBrowserPolicies(40000));

    EXPECT_EQ(WinINetOurs(), row.wininetOurs);
    // Without a backup taken before, a value that is not ours stays.
    if (!row.wininetOurs) {
      EXPECT_EQ(sys->Current(), kCorpWinINet);
    }
    EXPECT_EQ(reg->Get("HKCU", kEdgeKey, "ProxySettings"), row.edgeValue);
    EXPECT_EQ(reg->Get("HKCU", kChromeKey, "ProxyMode"), row.chromeMode);
    // A browser pinned to direct has its values backed up in the file.
    auto saved = SavedState();
    EXPECT_EQ(saved.WinINetBackup.has_value(), row.wininetOurs);
    if (row.wininetOurs) {
      EXPECT_EQ(*saved.WinINetBackup, kCorpWinINet);
    }
    EXPECT_EQ(saved.EdgeBackup.has_value(), !row.edge && row.chrome);
    EXPECT_EQ(saved.ChromeBackup.has_value(), row.edge && !row.chrome);
    if (!row.edge && row.chrome) {
      EXPECT_EQ(saved.EdgeBackup->ProxySettings, R"({"ProxyMode":"system"})");
    }
    if (row.edge && !row.chrome) {
      EXPECT_EQ(saved.ChromeBackup->ProxyServer, "corp.example:8080");
      EXPECT_FALSE(reg->Get("HKCU", kChromeKey, "ProxyServer"));
    }
    EXPECT_GE(process->notifies.load(), 1);

    // Switching off puts the machine back exactly.
    (void)c->Disable();
    EXPECT_EQ(reg->All(), initialReg);
    EXPECT_EQ(sys->Current(), kCorpWinINet);
    auto after = SavedState();
    EXPECT_FALSE(after.Active);
    EXPECT_FALSE(after.WinINetBackup || after.EdgeBackup || after.ChromeBackup);
    c.reset();
  }
}

TEST_F(Sync, LogLinesWithSystemProxy) {
  UserMachine();
  Routing(true, true, "domains");
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(0));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "ok browser Đã áp dụng HTTP PAC 1.1.1.1 tức thời (chế độ domains · không "
                        "cần mở lại trình duyệt)",
                        "ok browser Microsoft Edge đã bật 1.1.1.1 (WinINet PAC · domains)",
                        "ok browser Google Chrome đã bật 1.1.1.1 (WinINet PAC · domains)",
                    }));
  // The engine serves the script the URL names.
  EXPECT_NE(engine->PAC().find("example.com"), std::string::npos);
}

TEST_F(Sync, WithoutSystemProxyThePoliciesCarryThePAC) {
  UserMachine();
  Routing(true, false);
  Build(/*withBackend=*/false);
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  for (const auto& line : journal->Lines()) EXPECT_EQ(line.rfind("wininet", 0), std::string::npos);
  auto edge = reg->Get("HKCU", kEdgeKey, "ProxySettings");
  ASSERT_TRUE(edge);
  EXPECT_NE(edge->find("pac_script"), std::string::npos);
  EXPECT_TRUE(Logged("ok browser Đã áp dụng 1.1.1.1 cho Edge (HKCU · chế độ all)"));
  // Chrome is not enabled: its values stay the user's.
  EXPECT_EQ(reg->Get("HKCU", kChromeKey, "ProxyServer"), "corp.example:8080");
  EXPECT_EQ(SavedState().EdgeBackup->ProxySettings, R"({"ProxyMode":"system"})");

  (void)c->Disable();
  EXPECT_EQ(reg->All(), initialReg);
}

TEST_F(Sync, FirstBackupIsKeptAndLeftoversCountAsDirect) {
  UserMachine();
  Routing(true, false);
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  EXPECT_EQ(*c->StateCopy().WinINetBackup, kCorpWinINet);
  c.reset();

  // A URL of ours already in place (an earlier crash): direct is restored.
  sys->Put({5, OurPACURL()});
  Routing(true, false);
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  EXPECT_EQ(*c->StateCopy().WinINetBackup, (config::WinINetBackup{1, ""}));
  // So is a failed query.
  c.reset();
  Routing(true, false);
  sys->failQuery = true;
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  EXPECT_EQ(*c->StateCopy().WinINetBackup, (config::WinINetBackup{1, ""}));
}

TEST_F(Sync, BothDisabledRestoresWinINetAndDropsItsBackup) {
  UserMachine();
  Routing(true, false);
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  ASSERT_TRUE(WinINetOurs());
  SettingsInput in;
  in.CleanupOnExit = true;  // both browsers off
  (void)c->UpdateSettings(in);
  EXPECT_EQ(sys->Current(), kCorpWinINet);
  EXPECT_FALSE(c->StateCopy().WinINetBackup);
}

// Switching the system proxy back fails: the backup stays, so that the next
// synchronisation or switch-off can still put the user's value back.
TEST_F(Sync, BothDisabledKeepsTheWinINetBackupWhenItsRestoreFails) {
  UserMachine();
  Routing(true, false);
  Build();
  ASSERT_FALSE(c->syncBrowserPolicies(40000));
  ASSERT_TRUE(WinINetOurs());
  sys->failRestore = true;
  SettingsInput in;
  in.CleanupOnExit = true;  // both browsers off
  (void)c->UpdateSettings(in);
  EXPECT_TRUE(WinINetOurs());
  ASSERT_TRUE(c->StateCopy().WinINetBackup);
  ASSERT_TRUE(SavedState().WinINetBackup);
  EXPECT_EQ(*SavedState().WinINetBackup, kCorpWinINet);
  sys->failRestore = false;
  (void)c->Disable();
  EXPECT_EQ(sys->Current(), kCorpWinINet);
}

// A backup that cannot be written to the state file: the value it would
// protect is not changed, and the error names the file.
TEST_F(Sync, UnsavedBackupStopsTheChangeItProtects) {
  struct Case {
    const char* name;
    bool edge, chrome, backend;
  };
  const Case cases[] = {
      {"system proxy and a pinned Chrome", true, false, true},
      {"policy values", true, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UserMachine();
    Routing(tc.edge, tc.chrome);
    Build(tc.backend);
    // Every save fails: its temporary file cannot be created.
    fs::create_directories(dir / "state.json.tmp");
    util::Error err = c->syncBrowserPolicies(40000);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(util::PathText(dir / "state.json")), std::string::npos) << err;
    EXPECT_EQ(sys->Current(), kCorpWinINet);
    EXPECT_EQ(reg->All(), initialReg);
    EXPECT_TRUE(journal->Lines().empty());
    fs::remove_all(dir / "state.json.tmp");
    c.reset();
  }
}

TEST_F(Sync, FailingWinINetStillRunsTheOtherSteps) {
  UserMachine();
  Routing(true, false);
  Build();
  sys->failSet = true;
  util::Error err = c->syncBrowserPolicies(40000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "set failed");
  EXPECT_TRUE(Logged("error browser Không bật được WinINet PAC: set failed"));
  EXPECT_TRUE(Logged("ok browser Microsoft Edge đã bật 1.1.1.1 (WinINet PAC · all)"));
  EXPECT_EQ(reg->Get("HKCU", kChromeKey, "ProxyMode"), "direct");
  EXPECT_TRUE(SavedState().ChromeBackup);
}

TEST_F(Sync, InvalidRuleChangesNothing) {
  UserMachine();
  config::State s;
  s.RoutingMode = "rules";
  s.Rules = {{"r1", "example.com", "proxy", "not a proxy address", true}};
  s.Active = true;
  SaveState(s);
  Build();
  engine->SetPACScript("previous");
  util::Error err = c->syncBrowserPolicies(40000);
  ASSERT_TRUE(err);
  EXPECT_TRUE(journal->Lines().empty());
  EXPECT_EQ(engine->PAC(), "previous");
  EXPECT_EQ(reg->All(), initialReg);
}

// Runs a hook right after the URL was set.
class HookProxy : public fakes::SysProxy {
 public:
  std::function<void()> after;
  util::Error SetAutoConfigURL(const std::string& url) override {
    util::Error e = fakes::SysProxy::SetAutoConfigURL(url);
    if (after) after();
    return e;
  }
};

TEST_F(Sync, WriteBackKeepsAConcurrentSwitchOff) {
  auto hooked = std::make_shared<HookProxy>();
  hooked->Put(kCorpWinINet);
  Routing(true, false);
  Build(/*withBackend=*/false);
  c->SetSystemProxyBackend(hooked);
  ASSERT_FALSE(c->Enable().err);
  ASSERT_TRUE(c->StateCopy().Active);

  // The route moves; the guard's emergency stop runs in the middle of the
  // next synchronisation.
  route->Set(fakes::Route::Ethernet("10.9.9.9"));
  // The guard runs on a task of its own (it waits for the change under way).
  std::future<void> guard;
  hooked->after = [&] {
    if (!guard.valid()) guard = std::async(std::launch::async, [&] { c->verifyRouteSafety(); });
  };
  (void)c->syncBrowserPolicies(40000);
  ASSERT_TRUE(guard.valid());
  guard.get();
  auto st = c->StateCopy();
  EXPECT_FALSE(st.Active);
  EXPECT_EQ(st.AppliedPort, 0);
  EXPECT_FALSE(st.WinINetBackup);
  EXPECT_FALSE(SavedState().Active);
  EXPECT_EQ(hooked->Current(), kCorpWinINet);
}

TEST_F(Sync, InspectWinINet) {
  Build(/*withBackend=*/false);
  auto f = c->inspectWinINet();
  EXPECT_FALSE(f.managed);
  EXPECT_EQ(f.url, "");
  c->SetSystemProxyBackend(sys);
  sys->Put({1, OurPACURL()});  // URL present but the flag bit is not set
  f = c->inspectWinINet();
  EXPECT_FALSE(f.managed);
  EXPECT_EQ(f.url, sys->Current().AutoConfigURL);
  sys->Put({5, OurPACURL(40000, "all")});
  f = c->inspectWinINet();
  EXPECT_TRUE(f.managed);
  EXPECT_TRUE(f.allMode);
  sys->failQuery = true;
  f = c->inspectWinINet();
  EXPECT_FALSE(f.managed);
  EXPECT_EQ(f.url, "");
}

}  // namespace
}  // namespace dovrelinth::app::testing
