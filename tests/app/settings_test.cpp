// UpdateSettings and RunDiagnostics.
#include "harness.h"

namespace dovrelinth::app::testing {
namespace {

// Input copies only the four plain fields of a state. Theme, mode and the lists stay unset, and
// UpdateSettings keeps the stored values for them.
class Settings : public Harness {
 protected:
  static SettingsInput Input(const config::State& s) {
    SettingsInput in;
    in.EnableEdge = s.EnableEdge;
    in.EnableChrome = s.EnableChrome;
    in.CleanupOnExit = s.CleanupOnExit;
    in.ProxyPort = s.ProxyPort;
    return in;
  }
};

// While inactive, an update is normalised and stored and announced by one state event. It touches
// neither the registry nor the system proxy, so the journal stays empty.
TEST_F(Settings, InactiveChangesAreOnlyStored) {
  config::State s;
  s.Theme = "dark";
  s.RoutingMode = "domains";
  s.Domains = {"a.example"};
  s.Rules = {{"r1", "b.example", "warp", "", true}};
  SaveState(s);
  Build();

  SettingsInput in = Input(s);
  in.ProxyPort = 80;  // out of range: the default
  in.EnableChrome = true;
  OpResult r = c->UpdateSettings(in);  // empty theme/mode, no lists: kept
  ASSERT_FALSE(r.err);
  auto saved = SavedState();
  EXPECT_EQ(saved.ProxyPort, 40000);
  EXPECT_TRUE(saved.EnableChrome);
  EXPECT_EQ(saved.Theme, "dark");
  EXPECT_EQ(saved.RoutingMode, "domains");
  EXPECT_EQ(saved.Domains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(saved.Rules.size(), 1u);
  // The returned snapshot carries exactly what was written to the file.
  EXPECT_EQ(r.snapshot.Settings, saved);
  EXPECT_EQ(events.Named(kEventStateUpdated).size(), 1u);
  EXPECT_TRUE(journal->Lines().empty());

  in.Rules = std::vector<config::RoutingRule>{};  // an empty list clears
  in.Domains = std::vector<std::string>{"c.example"};
  in.Theme = "Dark";         // not allowed: falls back
  in.RoutingMode = "rules";  // invalid rules are fine while inactive
  // The invalid rule is appended to the new, emptied list and is stored as it is.
  in.Rules->push_back({"x", "d.example", "proxy", "bad proxy", true});
  ASSERT_FALSE(c->UpdateSettings(in).err);
  saved = SavedState();
  EXPECT_EQ(saved.Theme, "light");
  EXPECT_EQ(saved.Domains, std::vector<std::string>{"c.example"});
  EXPECT_EQ(saved.Rules.size(), 1u);
  // The stored backups and flags never come from the input.
  EXPECT_FALSE(saved.Active);
}

// While active, an invalid rule set is refused before anything is stored. A port-only change is
// stored but not applied to the running proxy. A domain change reaches the engine's PAC and the
// system proxy at once.
TEST_F(Settings, ActiveRoutingValidatesAndReapplies) {
  sys->Put({5, "http://corp.example/proxy.pac"});
  Build();
  ASSERT_FALSE(c->Enable().err);
  const config::State before = c->StateCopy();

  // A malformed proxy is refused with the builder's message; nothing stored.
  SettingsInput in = Input(before);
  in.RoutingMode = "rules";
  in.Rules = std::vector<config::RoutingRule>{{"r1", "example.com", "proxy", "::bad::", true}};
  OpResult r = c->UpdateSettings(in);
  ASSERT_TRUE(r.err);
  // Both the Controller's copy and the file stay exactly as they were.
  EXPECT_EQ(c->StateCopy(), before);
  EXPECT_EQ(SavedState(), before);

  // Only the port: stored, but the running proxy keeps its port.
  in = Input(before);
  in.ProxyPort = 41000;
  ASSERT_FALSE(c->UpdateSettings(in).err);
  auto st = c->StateCopy();
  EXPECT_EQ(st.ProxyPort, 41000);
  // The running proxy keeps port 40000, as the system proxy's URL shows.
  EXPECT_EQ(st.AppliedPort, 40000);
  EXPECT_NE(sys->Current().AutoConfigURL.find(":40000/"), std::string::npos)
      << sys->Current().AutoConfigURL;

  // A new rule set reaches the engine and WinINet at once.
  in.RoutingMode = "domains";
  in.Domains = std::vector<std::string>{"news.example"};
  ASSERT_FALSE(c->UpdateSettings(in).err);
  EXPECT_NE(engine->PAC().find("news.example"), std::string::npos);
  EXPECT_TRUE(
      Logged("ok browser Đã áp dụng HTTP PAC 1.1.1.1 tức thời (chế độ domains · không cần "
             "mở lại trình duyệt)"));
  EXPECT_TRUE(browser::InspectManagedPAC(sys->Current().AutoConfigURL).Managed);

  // A failing synchronisation returns its error; the settings stay stored.
  sys->failSet = true;
  in.Domains = std::vector<std::string>{"other.example"};
  // The count is taken before the failing update, so an equal count afterwards shows that no state
  // event followed it.
  const auto eventsBefore = events.Named(kEventStateUpdated).size();
  r = c->UpdateSettings(in);
  EXPECT_EQ(r.err.Message(), "set failed");
  EXPECT_EQ(SavedState().Domains, std::vector<std::string>{"other.example"});
  EXPECT_EQ(events.Named(kEventStateUpdated).size(), eventsBefore);
}

TEST_F(Settings, ThemeReachesTheDesktopWindow) {
  Build();
  c->Startup(std::make_shared<int>(1));
  SettingsInput in = Input(c->StateCopy());
  in.Theme = "dark";
  ASSERT_FALSE(c->UpdateSettings(in).err);
  in.Theme = "light";
  ASSERT_FALSE(c->UpdateSettings(in).err);
  // The start applies the default light theme. Each update then reapplies the theme together with
  // its background: 245,247,250,255 for light and 11,13,20,255 for dark.
  EXPECT_EQ(shell->WindowCalls(),
            (std::vector<std::string>{"light", "bg 245,247,250,255", "dark", "bg 11,13,20,255",
                                      "light", "bg 245,247,250,255"}));
  c->Shutdown(nullptr);
}

// The diagnostics report carries the port and whether anything answered on it. The log line
// reflects that answer.
TEST_F(Settings, DiagnosticsProbeThroughTheProxyOnlyWhenUseful) {
  Build();
  OpResult r = c->RunDiagnostics();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(diag->Reports(), (std::vector<std::pair<int, bool>>{{40000, false}}));
  EXPECT_TRUE(Logged("info diag IP gốc: 203.0.113.7 (12ms) | 1.1.1.1: false ()"));
  EXPECT_EQ(events.Named(kEventStateUpdated).size(), 1u);

  diag->Open(40000);  // something answers on the port
  (void)c->RunDiagnostics();
  EXPECT_EQ(diag->Reports().back(), (std::pair<int, bool>{40000, true}));
  EXPECT_TRUE(Logged("info diag IP gốc: 203.0.113.7 (12ms) | 1.1.1.1: true (104.28.1.2)"));
}

// After a switch-on has recorded the baseline, diagnostics that see a moved route mark the
// snapshot unsafe. Unlike the guard's stop, they leave the engine connected and Active set.
TEST_F(Settings, DiagnosticsRecordAnUnsafeRouteWithoutActing) {
  Build();
  ASSERT_FALSE(c->Enable().err);  // records the baseline
  route->Set(fakes::Route::Ethernet("10.0.0.1"));
  OpResult r = c->RunDiagnostics();
  EXPECT_FALSE(r.snapshot.Guard.Safe);
  EXPECT_TRUE(engine->Connected());
  EXPECT_TRUE(c->StateCopy().Active);
  // Something answers on the port while the session is active, so the report shows true for it.
  EXPECT_EQ(diag->Reports().back(), (std::pair<int, bool>{40000, true}));
}

}  // namespace
}  // namespace dovrelinth::app::testing
