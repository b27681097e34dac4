// The program's routing as a real browser sees it: Debian's chromium,
// started as a user starts it (a profile of its own, no proxy on its command
// line), loads the trace page in the simulated WARP service and gets the
// tunnel's answer while routing is on and the direct one when it is off or
// after a crash and a new start. Once through the managed policies (the
// program runs as root) and once through the desktop's proxy settings (the
// policy folders cannot be written).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_box.h"
#include "program_client.h"
#include "program_runner.h"
#include "util/fs.h"
#include "warp_sim.h"

#ifndef DV_PROGRAM
#error "DV_PROGRAM must name the program's executable"
#endif

namespace dovrelinth::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::ProgramRunner;
using testsupport::WebClient;
using util::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";
constexpr const char* kChromium = "/usr/bin/chromium";

// The desktop's settings that the program and the browser share: GNOME's
// proxy settings in a key file under the sandbox (a GNOME session keeps
// them in dconf; both are GSettings).
Env DesktopEnv(const fs::path& root) {
  return {{"GSETTINGS_BACKEND", "keyfile"},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CURRENT_DESKTOP", "GNOME"}};
}
fs::path Keyfile(const fs::path& root) { return root / "config/glib-2.0/settings/keyfile"; }

// A key file's settings, one "[group] key=value" per entry (the writer may
// order and space them its own way).
std::set<std::string> KeyfileEntries(const fs::path& file) {
  std::set<std::string> out;
  std::ifstream in(file);
  std::string group;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line;
      continue;
    }
    out.insert(group + " " + line);
  }
  return out;
}

bool HasLog(const Json& snapshot, const std::string& level, const std::string& module,
            const std::string& text) {
  for (const auto& e : snapshot["logs"])
    if (e.value("level", "") == level && e.value("module", "") == module &&
        e.value("message", "") == text)
      return true;
  return false;
}

class RealBrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"chromium", "certutil"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    std::string why = sim_.Start();
    if (why.empty()) why = box_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    box_.UncoverChromium();
    // The user's browser trusts the simulated service's CA, as a machine
    // trusts the real one.
    home_ = box_.Root("browser-home");
    const std::string db = "sql:" + (home_ / ".pki/nssdb").string();
    fs::create_directories(home_ / ".pki/nssdb");
    ASSERT_TRUE(MustRun({"certutil", "-d", db, "-N", "--empty-password"}));
    ASSERT_TRUE(
        MustRun({"certutil", "-d", db, "-A", "-t", "C,,", "-n", "dv-sim", "-i", sim_.CAFile()}));
  }

  std::unique_ptr<ProgramRunner> Start(const fs::path& root, Env env = {}) const {
    env.insert(env.begin(), {{"SSL_CERT_FILE", sim_.CAFile()}, {"SSH_CONNECTION", ""}});
    return std::make_unique<ProgramRunner>(ProgramRunner::Options{
        .exe = DV_PROGRAM, .root = root, .args = {"--no-window"}, .env = env});
  }

  // What the trace page told chromium its address was ("none: ..." when the
  // page did not load).
  std::string BrowserSeesIP(const Env& desktop = {}) {
    // Chromium drops a load when it sees the box's links or addresses still
    // settling as it starts (net::ERR_NETWORK_CHANGED); a user would reload.
    std::string seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
      seen = BrowserSeesIPOnce(desktop);
      if (seen.find("ERR_NETWORK_CHANGED") == std::string::npos) break;
    }
    return seen;
  }

  std::string BrowserSeesIPOnce(const Env& desktop) {
    const fs::path profile = box_.Root(fmt::format("profile-{}", ++runs_));
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_.string()};
    for (const auto& [k, v] : desktop) argv.push_back(k + "=" + v);
    for (const char* a : {"timeout", "-k", "5", "120", kChromium, "--headless", "--no-sandbox",
                          "--disable-gpu", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--no-first-run"})
      argv.push_back(a);
    argv.push_back("--user-data-dir=" + profile.string());
    argv.push_back("--dump-dom");
    argv.push_back(kTraceURL);
    std::string out;
    e2e::Run(argv, &out);
    static const std::regex ip(R"(\bip=([0-9.]+))");
    std::smatch m;
    if (std::regex_search(out, m, ip)) return m[1];
    return "none: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  }

  // Switches routing on for Chrome (and Chromium, which reads its policies).
  void EnableChrome(WebClient& ui, const std::string& wantScope) {
    Json settings = Snapshot(ui)["settings"];
    settings["enable_chrome"] = true;
    const HttpReply set = ui.Post("/api/settings", settings);
    ASSERT_EQ(set.status, 200) << set.error << set.body;
    const HttpReply on = ui.Post("/api/enable");
    ASSERT_EQ(on.status, 200) << on.error << on.body << "\n" << sim_.Debug();
    const Json snap = Body(on);
    ASSERT_EQ(snap["active"], true) << Logs(snap);
    EXPECT_EQ(snap["chrome"]["active"], true);
    EXPECT_EQ(snap["chrome"]["scope"], wantScope);
    EXPECT_EQ(snap["diagnostics"]["proxy"]["ip"], kTunnelIP);
  }

  void Disable(WebClient& ui) {
    const HttpReply off = ui.Post("/api/disable");
    ASSERT_EQ(off.status, 200) << off.error << off.body;
    EXPECT_EQ(Body(off)["active"], false);
  }

  // Kills the program while routing is on, starts it again and waits for it
  // to put the machine back.
  void CrashAndRestart(std::unique_ptr<ProgramRunner>& prog, const fs::path& root, const Env& env) {
    prog->Signal(SIGKILL);
    ASSERT_EQ(prog->WaitExit(30s), 128 + SIGKILL);
    prog = Start(root, env);
    WebClient ui(prog->WaitBaseURL());
    const Json snap = WaitSnapshot(
        ui,
        [](const Json& s) {
          return HasLog(s, "ok", "recovery", "Đã khôi phục trình duyệt về mạng gốc");
        },
        30s);
    EXPECT_TRUE(HasLog(snap, "ok", "recovery", "Đã khôi phục trình duyệt về mạng gốc"))
        << Logs(snap);
    EXPECT_EQ(snap["active"], false);
  }

  WarpSim sim_;
  ProgramBox box_;
  fs::path home_;
  int runs_ = 0;
};

TEST_F(RealBrowserE2E, ChromiumFollowsTheManagedPolicies) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("policies");
  // An administrator's policy next to where the program writes.
  box_.WritePolicies({{"/etc/chromium/policies/managed",
                       {{"admin.json", {{"HomepageLocation", "https://intranet.example/"}}}}}});
  const Json before = box_.ReadPolicies();
  ASSERT_EQ(BrowserSeesIP(), kDirectIP) << "the browser alone goes direct";

  auto prog = Start(root);
  WebClient ui(prog->WaitBaseURL());
  ASSERT_NO_FATAL_FAILURE(EnableChrome(ui, "HKLM"));
  EXPECT_NE(box_.ReadPolicies(), before);
  EXPECT_EQ(BrowserSeesIP(), kTunnelIP);

  ASSERT_NO_FATAL_FAILURE(Disable(ui));
  EXPECT_EQ(nlohmann::json(box_.ReadPolicies()), nlohmann::json(before));
  EXPECT_EQ(BrowserSeesIP(), kDirectIP);

  // Killed while on: the next start removes what pointed at the dead proxy.
  ASSERT_NO_FATAL_FAILURE(EnableChrome(ui, "HKLM"));
  ASSERT_NO_FATAL_FAILURE(CrashAndRestart(prog, root, {}));
  EXPECT_EQ(nlohmann::json(box_.ReadPolicies()), nlohmann::json(before));
  EXPECT_EQ(BrowserSeesIP(), kDirectIP);
  WebClient again(prog->WaitBaseURL());
  EXPECT_EQ(again.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog->WaitExit(30s), 0);
}

TEST_F(RealBrowserE2E, ChromiumFollowsTheDesktopProxySettings) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("desktop");
  const Env desktop = DesktopEnv(root);
  // The user's own settings: no proxy, an old auto-config URL left in place.
  fs::create_directories(Keyfile(root).parent_path());
  std::ofstream(Keyfile(root)) << "[system/proxy]\nmode='none'\n"
                                  "autoconfig-url='http://wpad.corp.example/wpad.dat'\n";
  const auto settingsBefore = KeyfileEntries(Keyfile(root));
  // A user who may not write the machine's policy folders.
  ASSERT_TRUE(box_.SetPoliciesWritable(false));
  const Json policiesBefore = box_.ReadPolicies();
  ASSERT_EQ(BrowserSeesIP(desktop), kDirectIP);

  auto prog = Start(root, desktop);
  WebClient ui(prog->WaitBaseURL());
  ASSERT_NO_FATAL_FAILURE(EnableChrome(ui, "WinINet"));
  const auto on = KeyfileEntries(Keyfile(root));
  EXPECT_TRUE(on.contains("[system/proxy] mode='auto'"))
      << util::ReadFile(Keyfile(root)).value_or("");
  EXPECT_EQ(BrowserSeesIP(desktop), kTunnelIP);

  ASSERT_NO_FATAL_FAILURE(Disable(ui));
  EXPECT_EQ(KeyfileEntries(Keyfile(root)), settingsBefore);
  EXPECT_EQ(BrowserSeesIP(desktop), kDirectIP);

  ASSERT_NO_FATAL_FAILURE(EnableChrome(ui, "WinINet"));
  ASSERT_NO_FATAL_FAILURE(CrashAndRestart(prog, root, desktop));
  EXPECT_EQ(KeyfileEntries(Keyfile(root)), settingsBefore);
  EXPECT_EQ(BrowserSeesIP(desktop), kDirectIP);
  EXPECT_EQ(nlohmann::json(box_.ReadPolicies()), nlohmann::json(policiesBefore));
  WebClient again(prog->WaitBaseURL());
  EXPECT_EQ(again.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog->WaitExit(30s), 0);
}

// Neither the policy folders nor a desktop whose settings the browsers
// follow: switching on is refused with what is needed, and nothing reports
// routing on.
TEST_F(RealBrowserE2E, NoWayToReachTheBrowserIsRefused) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("refused");
  ASSERT_TRUE(box_.SetPoliciesWritable(false));
  Env desktop = DesktopEnv(root);
  desktop.back().second = "XFCE";
  auto prog = Start(root, desktop);
  WebClient ui(prog->WaitBaseURL());
  const HttpReply on = ui.Post("/api/enable");
  EXPECT_EQ(on.status, 400) << on.error << on.body;
  EXPECT_NE(Body(on)
                .value("error", "")
                .find("trình duyệt trên Linux không có policy riêng cho người dùng"),
            std::string::npos)
      << on.body;
  const Json snap = Snapshot(ui);
  EXPECT_EQ(snap["active"], false) << Logs(snap);
  EXPECT_EQ(snap["edge"]["active"], false);
  EXPECT_FALSE(fs::exists(Keyfile(root)));
  EXPECT_EQ(BrowserSeesIP(desktop), kDirectIP);
  EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog->WaitExit(30s), 0);
}

}  // namespace
}  // namespace dovrelinth::e2e
