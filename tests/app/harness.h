#pragma once
// A Controller over fakes, with a state file in a fresh temporary folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller.h"
#include "browser/pac.h"
#include "fakes.h"

namespace dovrelinth::app::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kEdgeKey = "SOFTWARE\\Policies\\Microsoft\\Edge";
inline constexpr std::string_view kChromeKey = "SOFTWARE\\Policies\\Google\\Chrome";

// Runs fn when the scope ends, so that a failed assertion does not leave a
// blocked fake (and the thread waiting on it) behind.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

// Waits (generously) until pred holds, for what no event announces (a
// counter of a fake, a verdict the Controller only records): it looks again
// every few milliseconds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A state file whose saves are changes in the journal too.
class JournalStore : public config::Store {
 public:
  JournalStore(fs::path path, std::shared_ptr<fakes::Journal> journal)
      : config::Store(std::move(path)), journal_(std::move(journal)) {}
  util::Error Save(const config::State& s) override {
    util::Error err = config::Store::Save(s);
    if (!err) journal_->Add("save");
    return err;
  }

 private:
  std::shared_ptr<fakes::Journal> journal_;
};

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("dvapp-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    journal = std::make_shared<fakes::Journal>();
    reg = std::make_shared<fakes::Registry>(journal);
    sys = std::make_shared<fakes::SysProxy>(journal);
    engine = std::make_shared<fakes::Engine>();
    route = std::make_shared<fakes::Route>();
    browsers = std::make_shared<fakes::Browsers>();
    diag = std::make_shared<fakes::Diag>();
    trays = std::make_shared<fakes::TrayMaker>();
    shell = std::make_shared<fakes::Shell>();
    process = std::make_shared<fakes::Process>();
    updates = std::make_shared<fakes::Updates>();
    timing.guardPeriod = std::chrono::milliseconds(50);
    timing.updateCheckDelay = std::chrono::milliseconds(10);
    timing.disableSettle = std::chrono::milliseconds(1);
  }

  void TearDown() override {
    c.reset();
    fs::remove_all(dir);
  }

  // Writes the state file the Controller will load.
  void SaveState(const config::State& s) {
    config::Store store(dir / "state.json");
    ASSERT_FALSE(store.Save(s));
  }
  config::State SavedState() {
    config::Store store(dir / "state.json");
    auto [s, err] = store.Load();
    EXPECT_FALSE(err) << err;
    return s;
  }

  void Build(bool withBackend = true) {
    log = std::make_shared<logging::RingLogger>();
    store = journalSaves ? std::make_shared<JournalStore>(dir / "state.json", journal)
                         : std::make_shared<config::Store>(dir / "state.json");
    policy = std::make_shared<browser::PolicyManager>(reg);
    Deps deps;
    deps.route = route;
    deps.browsers = browsers;
    deps.diag = diag;
    deps.tray = trays;
    deps.shell = shell;
    deps.process = process;
    deps.updates = updates;
    deps.launcher = launcher;
    deps.timing = timing;
    deps.runtime = hostRuntime;
    c = NewControllerWithDeps(store, engine, policy, log, deps);
    if (withBackend) c->SetSystemProxyBackend(sys);
    c->SetEventSink([this](const std::string& n, const util::Json& p) { events(n, p); });
  }

  // "level module message" for every log entry.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& e : log->Entries()) out.push_back(e.Level + " " + e.Module + " " + e.Message);
    return out;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }
  // Busy messages in the order "state:updated" events showed them.
  std::vector<std::string> BusyMessages() {
    std::vector<std::string> out;
    for (const auto& s : events.Named(kEventStateUpdated)) {
      if (!s.contains("busy_message")) continue;
      std::string m = s["busy_message"];
      if (out.empty() || out.back() != m) out.push_back(m);
    }
    return out;
  }

  // The machine as a user left it before the program first ran: a company
  // PAC and proxy policies of the user's own, remembered in initialReg. The
  // journal starts empty.
  void UserMachine() {
    sys->Put(kCorpWinINet);
    reg->Put("HKCU", kEdgeKey, "ProxySettings", R"({"ProxyMode":"system"})");
    reg->Put("HKCU", kChromeKey, "ProxyMode", "fixed_servers");
    reg->Put("HKCU", kChromeKey, "ProxyServer", "corp.example:8080");
    initialReg = reg->All();
    journal->Clear();
  }

  // A URL of ours, as a leftover of an earlier run would carry.
  static std::string OurPACURL(int port = 40000, std::string mode = "all") {
    browser::RoutingSpec spec;
    spec.Mode = std::move(mode);
    spec.WarpPort = port;
    spec.Domains = {"example.com"};
    auto url = browser::BuildPACHTTPURL(spec);
    EXPECT_TRUE(url) << url.error();
    return url ? *url : std::string();
  }

  const config::WinINetBackup kCorpWinINet{5, "http://corp.example/proxy.pac"};
  std::map<std::string, std::string> initialReg;  // the user's values, see UserMachine
  fs::path dir;
  Timing timing;
  runtime::Runtime* hostRuntime = nullptr;  // null: the Controller's own
  bool journalSaves = false;                // state saves count as changes in the journal
  std::shared_ptr<fakes::Journal> journal;
  std::shared_ptr<fakes::Registry> reg;
  std::shared_ptr<fakes::SysProxy> sys;
  std::shared_ptr<fakes::Engine> engine;
  std::shared_ptr<fakes::Route> route;
  std::shared_ptr<fakes::Browsers> browsers;
  std::shared_ptr<fakes::Diag> diag;
  std::shared_ptr<fakes::TrayMaker> trays;
  std::shared_ptr<fakes::Shell> shell;
  std::shared_ptr<fakes::Process> process;
  std::shared_ptr<fakes::Updates> updates;
  std::shared_ptr<Launcher> launcher;  // none unless a test sets one
  std::shared_ptr<logging::RingLogger> log;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<browser::PolicyManager> policy;
  fakes::Events events;
  std::shared_ptr<Controller> c;
};

}  // namespace dovrelinth::app::testing
