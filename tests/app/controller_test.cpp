// The Controller's core: construction, the snapshot and its JSON form, the
// busy flag and the events.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "util/build_info.h"
#include "util/fs.h"

namespace dovrelinth::app::testing {
namespace {

using Core = Harness;

std::vector<std::string> Keys(const util::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(Core, SnapshotJSONForm) {
  Build();
  util::Json j = ToJSON(c->GetSnapshot());
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"version", "elevated", "busy", "active", "settings",
                                      "warp_install", "warp_status", "edge", "chrome", "guard",
                                      "diagnostics", "update", "logs", "home_url"}));
  EXPECT_EQ(j["version"], "1.3.0");
  EXPECT_EQ(util::DumpJSON(j["logs"]), "[]");
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j["home_url"], kHomeURL);
  EXPECT_EQ(util::DumpJSON(j["settings"]), util::DumpJSON(config::ToJSON(config::State{})));
  EXPECT_EQ(
      util::DumpJSON(j["warp_install"]),
      R"({"installed":true,"cli_path":"built-in","version":"Built-in WG","service_running":true})");
  EXPECT_EQ(
      util::DumpJSON(j["warp_status"]),
      R"({"connected":false,"state":"Disconnected","mode":"WarpProxy","proxy_port":40000,"registered":false})");
  EXPECT_EQ(
      util::DumpJSON(j["edge"]),
      R"({"kind":"edge","installed":true,"exe_path":"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe","active":false})");
  EXPECT_EQ(util::DumpJSON(j["chrome"]), R"({"kind":"chrome","installed":false,"active":false})");
  EXPECT_EQ(util::DumpJSON(j["guard"]), R"({"safe":false,"reason":""})");
  EXPECT_EQ(
      util::DumpJSON(j["diagnostics"]),
      R"({"checked_at":"","direct":{"ok":false,"ip":"","warp":"","colo":"","loc":"","latency_ms":0},"proxy":{"ok":false,"ip":"","warp":"","colo":"","loc":"","latency_ms":0},"port_open":false})");
  EXPECT_EQ(
      util::DumpJSON(j["update"]),
      R"({"current_version":"1.3.0","available":false,"checking":false,"updating":false,"progress":0,"manifest_url":"https://updates.example/downloads/dovrelinth-latest.json"})");

  // A busy message appears only while set.
  c->setBusy(true, "Đang làm <việc> & chờ");
  j = ToJSON(c->GetSnapshot());
  EXPECT_EQ(j["busy"], true);
  EXPECT_EQ(j["busy_message"], "Đang làm <việc> & chờ");
  EXPECT_NE(util::DumpJSON(j).find(R"("busy_message":"Đang làm \u003cviệc\u003e \u0026 chờ")"),
            std::string::npos);
  c->setBusy(false, "");
  EXPECT_FALSE(ToJSON(c->GetSnapshot()).contains("busy_message"));
}

TEST_F(Core, ChromeReplacesMissingEdgeAtConstruction) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> found;
    bool edge, chrome;          // stored
    bool wantEdge, wantChrome;  // after construction
  };
  const Case cases[] = {
      {"chrome only, edge chosen", {{"chrome", "/c"}}, true, false, false, true},
      {"both found", {{"chrome", "/c"}, {"edge", "/e"}}, true, false, true, false},
      {"neither found", {}, true, false, true, false},
      {"chrome already chosen", {{"chrome", "/c"}}, true, true, true, true},
      {"edge not chosen", {{"chrome", "/c"}}, false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::State s;
    s.EnableEdge = tc.edge;
    s.EnableChrome = tc.chrome;
    SaveState(s);
    browsers->Set(tc.found);
    Build();
    auto st = c->StateCopy();
    EXPECT_EQ(st.EnableEdge, tc.wantEdge);
    EXPECT_EQ(st.EnableChrome, tc.wantChrome);
    // Held in memory only until the next save.
    EXPECT_EQ(SavedState().EnableEdge, tc.edge);
    c.reset();
  }
}

// A state file that cannot be read must not stop the start: the defaults are
// used, with one warning.
TEST_F(Core, UnreadableStateFileWarnsAndUsesDefaults) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"broken JSON",
       [&] {
         ASSERT_FALSE(
             util::WriteFileAtomic(dir / "state.json", R"({"theme": "dark", "proxy_port": )"));
       }},
      // Every start would die on it.
      {"a folder where the file should be",
       [&] { ASSERT_TRUE(fs::create_directories(dir / "state.json")); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir / "state.json");
    ASSERT_NO_FATAL_FAILURE(tc.spoil());
    Build();
    EXPECT_EQ(c->StateCopy(), config::State{});
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(
        logs[0].rfind("warn config Không đọc được state.json cũ, dùng cấu hình mặc định: ", 0), 0u)
        << logs[0];
    // Written before any listener: in the snapshot, never as an event.
    EXPECT_EQ(c->GetSnapshot().Logs.size(), 1u);
    EXPECT_TRUE(events.Named(kEventLogEntry).empty());
    c.reset();
  }
}

TEST_F(Core, EventsReachOnlyTheSinksPresent) {
  Build();
  c->SetEventSink(nullptr);
  c->emitEvent("x", 1);  // no host yet: lost
  EXPECT_TRUE(events.All().empty());
  EXPECT_TRUE(shell->Calls().empty());

  c->SetEventSink([this](const std::string& n, const util::Json& p) { events(n, p); });
  c->emitEvent("y", 2);
  ASSERT_EQ(events.All().size(), 1u);
  EXPECT_EQ(events.All()[0].first, "y");
  EXPECT_TRUE(shell->Calls().empty());  // not in desktop mode

  // Desktop mode with a context: both deliveries.
  // Startup's own events keep coming from its background work, so only "z"
  // is counted.
  c->Startup(std::make_shared<int>(1));
  c->emitEvent("z", 3);
  auto zs = events.Named("z");
  ASSERT_EQ(zs.size(), 1u);
  EXPECT_EQ(zs[0], 3);
  auto calls = shell->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "emit z"), calls.end());
  c->Shutdown(nullptr);
}

TEST_F(Core, BusyFlagGoesOutAsSnapshot) {
  Build();
  c->setBusy(true, "Đang kiểm tra");
  auto snaps = events.Named(kEventStateUpdated);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["busy"], true);
  EXPECT_EQ(snaps[0]["busy_message"], "Đang kiểm tra");
}

TEST_F(Core, TunnelLostAndFoundWhileConnectedGoesOutAsSnapshot) {
  Build();
  ASSERT_TRUE(engine->HasStatusListener());
  ASSERT_TRUE(engine->Connect({}, 40000).ok());
  events.Clear();
  auto snapshots = [](std::size_t n) {
    return [n](const auto& all) {
      return std::count_if(all.begin(), all.end(), [](const auto& e) {
               return e.first == kEventStateUpdated;
             }) >= static_cast<std::ptrdiff_t>(n);
    };
  };
  engine->SetTunnelDown(true);
  ASSERT_TRUE(events.WaitFor(snapshots(1)));
  auto snaps = events.Named(kEventStateUpdated);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["warp_status"]["connected"], false);
  EXPECT_EQ(snaps[0]["warp_status"]["state"], "Reconnecting");
  EXPECT_FALSE(snaps[0]["warp_status"].contains("raw_status"));
  engine->SetTunnelDown(false);
  ASSERT_TRUE(events.WaitFor(snapshots(2)));
  snaps = events.Named(kEventStateUpdated);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["warp_status"]["state"], "Connected");
  // The engine may outlive the Controller: it must not call into it then.
  c.reset();
  EXPECT_FALSE(engine->HasStatusListener());
}

// Snapshots reach the page in the order they were taken. One taken before
// a change and sent after a later one would leave the page showing a state
// that is over: a step of a switch-on that has finished, a tunnel that is
// back. Here the snapshot for the tunnel's loss is held in the sink while
// its return is told.
TEST_F(Core, SnapshotsGoOutInTheOrderTheyWereTaken) {
  Build();
  ASSERT_TRUE(engine->Connect({}, 40000).ok());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;  // warp_status.state, in the order they arrived
  bool held = false;
  c->SetEventSink([&](const std::string& name, const util::Json& payload) {
    if (name != kEventStateUpdated) return;
    std::unique_lock lk(mu);
    if (!held) {
      held = true;
      cv.notify_all();
      // Until another snapshot has arrived, or long enough to show that
      // none can while this one is on its way.
      const std::size_t before = states.size();
      cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return states.size() > before; });
    }
    states.push_back(payload["warp_status"]["state"]);
    cv.notify_all();
  });
  engine->SetTunnelDown(true);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return held; }));
  }
  engine->SetTunnelDown(false);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return states.size() == 2; }));
  }
  c.reset();  // no snapshot task is left using the sink
  EXPECT_EQ(states, (std::vector<std::string>{"Reconnecting", "Connected"}));
}

// The engine tells its news from the tunnel's I/O thread. The snapshot
// that follows reads files and waits for other snapshots; taken on that
// thread, it would stall every connection through the tunnel meanwhile.
TEST_F(Core, TunnelNewsDoesNotWaitForItsSnapshot) {
  Build();
  ASSERT_TRUE(engine->Connect({}, 40000).ok());
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  c->SetEventSink([&](const std::string& name, const util::Json&) {
    if (name != kEventStateUpdated) return;
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  });
  std::atomic<bool> told{false};
  std::thread io([&] {
    engine->SetTunnelDown(true);
    told = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return held; }));
    // The snapshot is held in the sink; the engine's call is back.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return told.load(); }));
    released = true;
    cv.notify_all();
  }
  io.join();
  // Waits for the snapshot's task, which is still using the sink.
  c.reset();
}

TEST_F(Core, ComputedActiveFollowsWhatIsInPlace) {
  // Stored active after a crash, nothing in place, nothing running.
  config::State s;
  s.Active = true;
  s.AppliedPort = 40000;
  SaveState(s);
  Build();
  auto snap = c->GetSnapshot();
  EXPECT_FALSE(snap.Active);
  EXPECT_TRUE(snap.Settings.Active);

  // Our PAC in WinINet but nothing answering: still not active.
  sys->Put({5, OurPACURL()});
  EXPECT_FALSE(c->GetSnapshot().Active);
  // The port answers: active, and the diagnostics show it.
  diag->Open(40000);
  snap = c->GetSnapshot();
  EXPECT_TRUE(snap.Active);
  EXPECT_TRUE(snap.Diagnostics.PortOpen);
}

TEST_F(Core, WinINetRowsOnlyForEnabledBrowsers) {
  config::State s;
  s.EnableEdge = false;
  s.EnableChrome = true;
  SaveState(s);
  browsers->Set({{"chrome", "/c"}, {"edge", "/e"}});
  // Edge's own policy carries a fixed loopback server.
  reg->Put("HKCU", kEdgeKey, "ProxySettings",
           R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://127.0.0.1:40000"})");
  sys->Put({5, OurPACURL(40000, "domains")});
  Build();
  auto snap = c->GetSnapshot();
  EXPECT_EQ(snap.Chrome, (browser::BrowserPolicyState{"chrome", true, "/c", true, "WinINet",
                                                      "pac_script", "PAC Rules"}));
  EXPECT_EQ(snap.Edge, (browser::BrowserPolicyState{"edge", true, "/e", true, "HKCU",
                                                    "fixed_servers", "socks5://127.0.0.1:40000"}));

  sys->Put({5, OurPACURL(40000, "all")});
  snap = c->GetSnapshot();
  EXPECT_EQ(snap.Chrome.Mode, "all_pac");
  EXPECT_EQ(snap.Chrome.Server, "1.1.1.1 (Auto-Failover)");
}

TEST_F(Core, ThemeAndLogsText) {
  config::State s;
  s.Theme = "dark";
  SaveState(s);
  Build();
  EXPECT_EQ(c->InitialTheme(), "dark");
  EXPECT_EQ(c->GetLogsText(), "");
  log->Warn("safety", "x");
  EXPECT_EQ(c->GetLogsText(), "[" + log->Entries()[0].Time + "] [WARN] [safety] x\n");
  c.reset();
  s.Theme = "Dark";
  SaveState(s);
  Build();
  EXPECT_EQ(c->InitialTheme(), "light");
}

TEST_F(Core, SettingsInputDecoding) {
  auto in = DecodeSettingsInput(*util::ParseJSON(
      R"({"Enable_Edge": true, "proxy_port": 41000, "theme": "", "rules": [], "domains": null})"));
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(in->EnableEdge);
  EXPECT_EQ(in->ProxyPort, 41000);
  ASSERT_TRUE(in->Rules);
  EXPECT_TRUE(in->Rules->empty());
  EXPECT_FALSE(in->Domains);
  EXPECT_FALSE(DecodeSettingsInput(*util::ParseJSON(R"({"proxy_port": "80"})")));
  EXPECT_FALSE(DecodeSettingsInput(*util::ParseJSON(R"({"rules": {}})")));
}

}  // namespace
}  // namespace dovrelinth::app::testing
