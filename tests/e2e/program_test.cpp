// The program as a user runs it: the executable, unmodified, in a network
// namespace of its own whose traffic reaches only the simulated WARP
// service, driven through its web interface (with the session token read
// from the page), its local proxy and the files it leaves behind.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "browser/pac.h"
#include "program_box.h"
#include "program_client.h"
#include "program_runner.h"
#include "test_server.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "warp_sim.h"

#ifndef DV_PROGRAM
#error "DV_PROGRAM must name the program's executable"
#endif

namespace dovrelinth::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using testsupport::ProgramRunner;
using testsupport::WebClient;

fs::path DataDir(const fs::path& root) { return ProgramRunner::DataDirFor(root); }

// --- the machine's stores -----------------------------------------------------

// What routing changes on the machine: the browsers' managed-policy
// folders (as root the program routes through them), compared without
// regard to member order, which carries no meaning in these files.
nlohmann::json Norm(const Json& j) { return nlohmann::json(j); }

struct Stores {
  Json policies;
  bool operator==(const Stores& o) const { return Norm(policies) == Norm(o.policies); }
};
void PrintTo(const Stores& s, std::ostream* os) { *os << "policies " << s.policies.dump(); }

constexpr const char* kChromeFolder = "/etc/opt/chrome/policies/managed";
constexpr const char* kChromiumFolder = "/etc/chromium/policies/managed";
constexpr const char* kEdgeFolder = "/etc/opt/edge/policies/managed";
constexpr const char* kOurFile = "dovrelinth.json";

// What a user's machine held before the program was first switched on:
// Chrome pinned to a corporate proxy by an administrator's policy file, and
// unrelated policies the program must never touch.
Stores UserOriginals() {
  const Json homepage = {{"HomepageLocation", "https://intranet.corp.example/"}};
  Stores s;
  s.policies = {{kChromeFolder,
                 {{"corp.json",
                   {{"HomepageLocation", "https://intranet.corp.example/"},
                    {"ProxyBypassList", "<local>;*.corp.example"},
                    {"ProxyMode", "fixed_servers"},
                    {"ProxyServer", "corp-proxy.example:3128"}}}}},
                {kChromiumFolder, {{"corp.json", homepage}}},
                {kEdgeFolder, {{"corp.json", homepage}}}};
  return s;
}

// The lines of the start-up log, once it has at least n (or after a while).
std::vector<std::string> StartupLog(const fs::path& root, std::size_t n) {
  const auto end = Clock::now() + 10s;
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream in(DataDir(root) / "startup.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n || Clock::now() > end) return lines;
    std::this_thread::sleep_for(50ms);
  }
}

class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sim_.Start();
    if (why.empty()) why = box_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  Stores ReadStores(const fs::path& /*root*/) const { return {box_.ReadPolicies()}; }
  void SeedStores(const fs::path& /*root*/, const Stores& s) const {
    box_.WritePolicies(s.policies);
  }

  // Starts the program in the sandbox folder root (a second start on the
  // same root is a second start on the same machine). It trusts the
  // simulated service's CA and does not see a remote session.
  std::unique_ptr<ProgramRunner> Start(const fs::path& root,
                                       std::vector<std::string> args = {"--no-window"},
                                       std::vector<std::pair<std::string, std::string>> env = {},
                                       const fs::path& exe = DV_PROGRAM) const {
    env.insert(env.begin(), {{"SSL_CERT_FILE", sim_.CAFile()},
                             {"SSH_CONNECTION", ""},
                             {"SSH_CLIENT", ""},
                             {"SSH_TTY", ""}});
    return std::make_unique<ProgramRunner>(
        ProgramRunner::Options{.exe = exe, .root = root, .args = args, .env = env});
  }

  WarpSim sim_;
  ProgramBox box_;
};

bool HasLog(const Json& snapshot, const std::string& level, const std::string& module,
            const std::string& prefix) {
  for (const auto& e : snapshot["logs"])
    if (e.value("level", "") == level && e.value("module", "") == module &&
        util::HasPrefix(e.value("message", ""), prefix))
      return true;
  return false;
}

TEST_F(ProgramE2E, FirstStartEnableChangeSettingsDisable) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("main");
  const Stores originals = UserOriginals();
  SeedStores(root, originals);

  auto prog = Start(root);
  const std::string url = prog->WaitBaseURL();
  ASSERT_FALSE(url.empty()) << "no address printed";
  WebClient ui(url);
  ASSERT_EQ(ui.Token().size(), 32u) << "no session token in the page";

  // 1. First start: start-up log, snapshot, route guard baseline, the
  // start-up diagnostics (direct only: nothing listens on the port yet).
  {
    // The address is printed before its log line is written.
    const auto lines = StartupLog(root, 4);
    ASSERT_EQ(lines.size(), 4u);
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    auto text = [&](std::size_t i) { return lines[i].substr(22); };
    EXPECT_TRUE(util::HasPrefix(text(0), "Start v1.3.0 | OS="));
    EXPECT_TRUE(util::HasSuffix(text(0), fmt::format("| Elevated=true | RDP=false | Args=[{} "
                                                     "--no-window]",
                                                     DV_PROGRAM)))
        << text(0);
    EXPECT_EQ(text(1), R"(WebView2 probe: ok=false ver="" legacyClientsKey="" forceWeb=false)");
    EXPECT_EQ(text(2), "Launching Web UI fallback mode (standalone --app window + System Tray)");
    EXPECT_EQ(text(3), "Web UI listening at " + url);
  }
  Json snap = WaitSnapshot(
      ui, [](const Json& s) { return !s["diagnostics"].value("checked_at", "").empty(); }, 60s);
  EXPECT_EQ(snap["version"], "1.3.0");
  EXPECT_EQ(snap["elevated"], true);
  EXPECT_EQ(snap["busy"], false);
  EXPECT_EQ(snap["active"], false);
  EXPECT_EQ(snap["settings"]["active"], false);
  EXPECT_EQ(snap["settings"]["routing_mode"], "all");
  EXPECT_EQ(snap["warp_status"]["connected"], false);
  EXPECT_EQ(snap["edge"]["installed"], true);
  EXPECT_EQ(snap["edge"]["active"], false);
  const Json& guard = snap["guard"];
  EXPECT_EQ(guard["safe"], true);
  EXPECT_EQ(guard["baseline"]["next_hop"], kGateway);
  EXPECT_EQ(guard["baseline"]["interface_name"], kProgramIface);
  EXPECT_EQ(guard["baseline"]["is_tunnel"], false);
  EXPECT_EQ(guard["reason"],
            fmt::format("Tuyến mặc định giữ nguyên ({} · GW {})", kProgramIface, kGateway));
  EXPECT_TRUE(HasLog(snap, "info", "app", fmt::format("Khởi động Orvantix Dovrelinth v1.3.0 (")))
      << Logs(snap);
  EXPECT_TRUE(
      HasLog(snap, "ok", "safety",
             fmt::format("RDP Route Guard khóa tuyến gốc: {} · GW {}", kProgramIface, kGateway)))
      << Logs(snap);
  EXPECT_EQ(snap["diagnostics"]["direct"]["ip"], kDirectIP);
  EXPECT_EQ(snap["diagnostics"]["direct"]["warp"], "off");
  EXPECT_EQ(snap["diagnostics"]["proxy"]["ok"], false);
  EXPECT_EQ(snap["diagnostics"]["port_open"], false);
  EXPECT_EQ(ReadStores(root), originals) << "the first start changed nothing yet";

  // 2. Enable in mode "all".
  HttpReply en = ui.Post("/api/enable");
  ASSERT_EQ(en.status, 200) << en.error << en.body << "\n" << sim_.Debug();
  snap = Body(en);
  EXPECT_EQ(snap["active"], true) << Logs(snap);
  EXPECT_EQ(snap["busy"], false);
  EXPECT_EQ(snap["warp_status"]["connected"], true);
  EXPECT_EQ(snap["warp_status"]["proxy_port"], 40000);
  EXPECT_EQ(snap["settings"]["active"], true);
  EXPECT_EQ(snap["settings"]["applied_port"], 40000);
  const Json& diag = snap["diagnostics"];
  EXPECT_EQ(diag["port_open"], true);
  EXPECT_EQ(diag["proxy"]["ok"], true) << diag.dump();
  EXPECT_EQ(diag["proxy"]["warp"], "on");
  EXPECT_EQ(diag["proxy"]["ip"], kTunnelIP);
  EXPECT_EQ(diag["direct"]["ip"], kDirectIP);
  EXPECT_NE(diag["proxy"]["ip"], diag["direct"]["ip"]);
  EXPECT_EQ(snap["edge"]["active"], true);
  EXPECT_EQ(snap["edge"]["scope"], "HKLM");
  EXPECT_EQ(snap["edge"]["mode"], "all_pac");

  browser::RoutingSpec all{"all", 40000, {}, {}, "direct"};
  EXPECT_EQ(WithoutStamp(FetchPAC(40000)), WithoutStamp(*browser::BuildPACScript(all)));
  for (const std::string proxy : {"socks5h://127.0.0.1:40000", "http://127.0.0.1:40000"})
    EXPECT_EQ(GetThrough(proxy, "https://hello.test/hello"), "200 hello through the tunnel\n")
        << proxy;

  // The policy folders hold the synchronisation's values: Edge (chosen) has
  // the PAC in a file of the program's own next to the administrator's;
  // Chrome (not chosen) is left as the administrator set it.
  Stores on = ReadStores(root);
  const Json edgeOn = on.policies[kEdgeFolder][kOurFile]["ProxySettings"];
  EXPECT_EQ(edgeOn["ProxyMode"], "pac_script") << on.policies.dump();
  EXPECT_TRUE(util::HasPrefix(edgeOn.value("ProxyPacUrl", ""),
                              "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v="))
      << on.policies.dump();
  Json edgeRouted = originals.policies;
  edgeRouted[kEdgeFolder][kOurFile] = on.policies[kEdgeFolder][kOurFile];
  EXPECT_EQ(Norm(on.policies), Norm(edgeRouted));
  const Json state = ReadJSONFile(DataDir(root) / "state.json");
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["applied_port"], 40000);
  EXPECT_EQ(Norm(state["edge_backup"]), nlohmann::json::parse(R"({
      "scope": "HKLM", "has_proxy_settings": false, "has_proxy_mode": false,
      "has_proxy_server": false, "has_proxy_bypass": false, "has_proxy_pac_url": false})"))
      << state.dump();
  EXPECT_FALSE(state.contains("wininet_backup")) << "no system proxy for root";
  EXPECT_FALSE(state.contains("chrome_backup"));

  // 3. Settings changed while active: mode "rules" with a WARP, a direct and
  // a user-proxy rule; the served PAC and the policy follow at once.
  Json settings = snap["settings"];
  settings["routing_mode"] = "rules";
  settings["default_action"] = "direct";
  settings["rules"] = Json::parse(R"([
      {"id": "r1", "pattern": "hello.test", "action": "warp", "enabled": true},
      {"id": "r2", "pattern": "https://intranet.corp.example/wiki", "action": "direct", "enabled": true},
      {"id": "r3", "pattern": "*.partner.example", "action": "proxy", "proxy": "192.0.2.10:8080", "enabled": true}])");
  HttpReply changed = ui.Post("/api/settings", settings);
  ASSERT_EQ(changed.status, 200) << changed.error << changed.body;
  EXPECT_EQ(Body(changed)["settings"]["routing_mode"], "rules");
  browser::RoutingSpec rules{"rules", 40000, {}, {}, "direct"};
  for (const auto& r : settings["rules"])
    rules.Rules.push_back({r["id"], r["pattern"], r["action"], r.value("proxy", ""), true});
  const std::string rulesPAC = FetchPAC(40000);
  EXPECT_EQ(WithoutStamp(rulesPAC), WithoutStamp(*browser::BuildPACScript(rules)));
  EXPECT_NE(rulesPAC.find("PROXY 192.0.2.10:8080"), std::string::npos) << rulesPAC;
  EXPECT_TRUE(util::HasPrefix(
      ReadStores(root).policies[kEdgeFolder][kOurFile]["ProxySettings"].value("ProxyPacUrl", ""),
      "http://127.0.0.1:40000/orvantix-proxy.pac?mode=rules&v="));
  EXPECT_EQ(Body(changed)["edge"]["mode"], "pac_script");
  // The rule sends hello.test through WARP; the tunnel still carries it.
  EXPECT_EQ(GetThrough("socks5h://127.0.0.1:40000", "https://hello.test/hello"),
            "200 hello through the tunnel\n");

  // 4. Disable: every store is back exactly as the user had it.
  HttpReply off = ui.Post("/api/disable");
  ASSERT_EQ(off.status, 200) << off.error << off.body;
  EXPECT_EQ(Body(off)["active"], false);
  EXPECT_EQ(Body(off)["warp_status"]["connected"], false);
  EXPECT_EQ(ReadStores(root), originals);
  const Json after = ReadJSONFile(DataDir(root) / "state.json");
  EXPECT_EQ(after["active"], false);
  EXPECT_EQ(after["applied_port"], 0);
  for (const char* backup : {"wininet_backup", "edge_backup", "chrome_backup"})
    EXPECT_FALSE(after.contains(backup)) << backup;
  EXPECT_EQ(after["routing_mode"], "rules") << "the settings stay";
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the proxy port is closed";

  // The user quits from the page; the program ends normally.
  EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog->WaitExit(30s), 0);
  EXPECT_EQ(ReadStores(root), originals);
}

// Starts of the stand-in browsers that opened the page at url as an app
// window, once there are n of them (or the limit has passed).
int AppWindowsFor(const fs::path& root, const std::string& url, int n) {
  const auto count = [&] {
    int c = 0;
    for (const auto& line : ProgramRunner::OpenedIn(root))
      c += line.find(" --app=" + url + "?app=1") != std::string::npos;
    return c;
  };
  const auto end = Clock::now() + 20s;
  while (count() < n && Clock::now() < end) std::this_thread::sleep_for(100ms);
  return count();
}

TEST_F(ProgramE2E, KilledWhileActiveThenStartedAgainSecondStartRouteMoves) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("crash");
  const Stores originals = UserOriginals();
  SeedStores(root, originals);

  // 5. Killed while routing is on: the changes stay behind, the port closes.
  Stores leftovers;
  {
    auto prog = Start(root);
    WebClient ui(prog->WaitBaseURL());
    HttpReply en = ui.Post("/api/enable");
    ASSERT_EQ(en.status, 200) << en.error << en.body << "\n" << sim_.Debug();
    ASSERT_EQ(Body(en)["active"], true);
    leftovers = ReadStores(root);
    ASSERT_NE(leftovers, originals);
    prog->Signal(SIGKILL);
    ASSERT_EQ(prog->WaitExit(30s), 128 + SIGKILL);
  }
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the proxy port is closed";
  EXPECT_EQ(ReadStores(root), leftovers);
  EXPECT_EQ(ReadJSONFile(DataDir(root) / "state.json")["active"], true);

  // Started again, this time with its window (a stand-in browser): the
  // leftovers point at a closed port and are removed.
  auto prog = Start(root, {});
  const std::string url = prog->WaitBaseURL();
  ASSERT_FALSE(url.empty());
  WebClient ui(url);
  Json snap = WaitSnapshot(
      ui,
      [](const Json& s) {
        return HasLog(s, "ok", "recovery", "Đã khôi phục trình duyệt về mạng gốc");
      },
      30s);
  EXPECT_TRUE(HasLog(snap, "warn", "recovery",
                     "Phát hiện cấu hình proxy cũ (WinINet=false · HKLM/) khi dịch vụ 1.1.1.1 đang "
                     "tắt — tự khôi phục mạng gốc"))
      << Logs(snap);
  EXPECT_EQ(ReadStores(root), originals);
  Json state = ReadJSONFile(DataDir(root) / "state.json");
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["applied_port"], 0);
  for (const char* backup : {"wininet_backup", "edge_backup", "chrome_backup"})
    EXPECT_FALSE(state.contains(backup)) << backup;
  EXPECT_EQ(snap["active"], false);

  // 7. A second start exits 0 at once and asks the first to show itself:
  // its app window opens again.
  EXPECT_EQ(AppWindowsFor(root, url, 1), 1) << "the window opened at start";
  {
    auto second = Start(root);
    EXPECT_EQ(second->WaitExit(30s), 0);
    EXPECT_EQ(second->Stdout(), "") << "the second start served nothing";
  }
  EXPECT_EQ(AppWindowsFor(root, url, 2), 2);
  std::vector<std::string> lines = StartupLog(root, 2);
  for (auto& l : lines) l = l.size() > 22 ? l.substr(22) : l;
  ASSERT_EQ(lines.size(), 2u) << "only the second start's lines";
  EXPECT_TRUE(util::HasPrefix(lines[0], "Start v1.3.0 | OS=")) << lines[0];
  EXPECT_EQ(lines[1], "Existing instance detected — notifying and exiting");

  // 6. Routing on, then the default route moves to another gateway: the
  // guard switches routing off by itself and tells the page.
  auto events = ui.Subscribe();
  ASSERT_TRUE(events->WaitConnected(10s));
  HttpReply en = ui.Post("/api/enable");
  ASSERT_EQ(en.status, 200) << en.error << en.body;
  ASSERT_EQ(Body(en)["active"], true);
  ASSERT_TRUE(box_.MoveDefaultRoute(kOtherGateway));
  const auto moved = Clock::now();
  auto event = events->WaitFor(
      "state:updated",
      [](const Json& s) { return s["settings"]["active"] == false && s["guard"]["safe"] == false; },
      60s);
  ASSERT_TRUE(event.has_value()) << Logs(Snapshot(ui));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
  RecordProperty("guard_reaction_ms", std::to_string(took.count()));
  const Json& off = (*event)["payload"];
  const std::string reason =
      fmt::format("Gateway mặc định thay đổi: {} -> {}", kGateway, kOtherGateway);
  EXPECT_EQ(off["guard"]["reason"], reason);
  EXPECT_EQ(off["guard"]["current"]["next_hop"], kOtherGateway);
  EXPECT_EQ(off["active"], false);
  EXPECT_TRUE(HasLog(off, "error", "safety",
                     "CẢNH BÁO RDP: " + reason + " — tự ngắt WARP để giữ an toàn RDP!"))
      << Logs(off);
  EXPECT_EQ(ReadStores(root), originals);
  state = ReadJSONFile(DataDir(root) / "state.json");
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["applied_port"], 0);
  EXPECT_FALSE(state.contains("wininet_backup"));
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the tunnel and the proxy are down";

  EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog->WaitExit(30s), 0);
}

std::string FileSHA256(const fs::path& path) {
  auto data = util::ReadFile(path);
  if (!data) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data->data(), data->size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// 8. An update published on a local server and applied while routing is on:
// routing is switched off before the executable is replaced, and the new
// version starts in its place with routing off. (The update's own steps are
// covered by the process tests; this is the whole path in the service.)
TEST_F(ProgramE2E, UpdateWhileActiveSwitchesOffReplacesAndRestarts) {
  if (IsSkipped()) return;
  const fs::path root = box_.Root("update");
  const Stores originals = UserOriginals();
  SeedStores(root, originals);
  // The program replaces the file it runs from: a copy of its own.
  const fs::path exe = root / "app" / "dovrelinth";
  fs::create_directories(exe.parent_path());
  fs::copy_file(DV_PROGRAM, exe);
  struct KillLeftovers {  // the restarted program is not this test's child
    fs::path exe;
    ~KillLeftovers() {
      for (int pid : testsupport::PidsRunning(exe)) ::kill(pid, SIGKILL);
      (void)testsupport::WaitNoneRunning(exe, 10s);
    }
  } leftovers{exe};

  // The maker's server on loopback: the manifest and the next build over
  // HTTPS, with a certificate trusted next to the simulated service's.
  testsupport::TestCA ca(root, {"localhost"}, {"127.0.0.1"});
  const fs::path roots = root / "roots.pem";
  std::ofstream(roots) << *util::ReadFile(sim_.CAFile()) << *util::ReadFile(ca.ca());
  testsupport::ScriptedServer server(root, Json::object(), &ca);
  const Json manifest = {{"version", DV_NEXT_VERSION},
                         {"url", server.url("/dovrelinth-next")},
                         {"sha256", FileSHA256(DV_NEXT_PROGRAM)}};
  server.SetRoutes({{"/dovrelinth-latest.json", {{"body", manifest.dump()}}},
                    {"/dovrelinth-next", {{"body_file", DV_NEXT_PROGRAM}}}});

  auto prog = Start(root, {"--no-window"},
                    {{"SSL_CERT_FILE", roots.string()},
                     {"DOVRELINTH_UPDATE_URL", server.url("/dovrelinth-latest.json")}},
                    exe);
  const std::string url = prog->WaitBaseURL();
  ASSERT_FALSE(url.empty()) << prog->Stderr();
  WebClient ui(url);
  // The silent check shortly after start finds the new version.
  Json snap = WaitSnapshot(
      ui, [](const Json& s) { return s["update"]["available"] == true; }, 30s);
  ASSERT_EQ(snap["update"]["latest_version"], DV_NEXT_VERSION) << snap["update"].dump();
  EXPECT_TRUE(HasLog(snap, "ok", "update",
                     fmt::format("Phát hiện bản mới v{} (hiện tại v1.3.0)", DV_NEXT_VERSION)))
      << Logs(snap);

  HttpReply en = ui.Post("/api/enable");
  ASSERT_EQ(en.status, 200) << en.error << en.body;
  ASSERT_EQ(Body(en)["active"], true);
  ASSERT_NE(ReadStores(root), originals);

  HttpReply up = ui.Post("/api/update/apply");
  ASSERT_EQ(up.status, 200) << up.error << up.body;
  EXPECT_EQ(prog->WaitExit(30s), 0) << "the old version ends by itself";
  EXPECT_EQ(ReadStores(root), originals) << "routing was switched off before the swap";
  EXPECT_EQ(FileSHA256(exe), FileSHA256(DV_NEXT_PROGRAM));

  // The new version runs from the same path and data folder, routing off.
  const std::string next = prog->WaitBaseURL(1);
  ASSERT_FALSE(next.empty()) << prog->Stdout();
  WebClient nextUI(next);
  const Json nsnap = Snapshot(nextUI);
  EXPECT_EQ(nsnap["version"], DV_NEXT_VERSION);
  EXPECT_EQ(nsnap["active"], false);
  EXPECT_EQ(nsnap["settings"]["active"], false);
  EXPECT_EQ(ReadStores(root), originals);
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "nothing listens on the proxy port";

  EXPECT_EQ(nextUI.Post("/api/shutdown").status, 200);
  EXPECT_TRUE(testsupport::WaitNoneRunning(exe, 30s));
}

}  // namespace
}  // namespace dovrelinth::e2e
