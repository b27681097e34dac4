// The Windows executable, unmodified, under Wine in the simulated WARP
// service: the machine of the Linux program's end-to-end tests (a network
// namespace of its own whose default route leads into the simulated
// service, /etc/hosts naming the service) with a throw-away Wine prefix,
// set to Windows 10, as the Windows installation.
//
// What runs under Wine: the start in web mode without a window; the web
// API with the page's token; Enable: registration over HTTPS (curl with
// Schannel), the UDP endpoints with the reserved bytes, the user-space
// tunnel and its trace probe, the route guard's baseline (GetBestRoute and
// the adapter's name), the WinINet calls, Chrome pinned to a direct
// connection in the machine hive; the local proxy answering a SOCKS5 and an
// HTTP client with a server inside the tunnel; Disable restoring every
// registry value it changed; a clean stop through the API.
//
// What Wine 8 does not do, and how the test accounts for it:
// - The per-connection auto-configuration URL: InternetSetOptionW succeeds
//   but keeps no URL, and InternetQueryOptionW returns the flags without
//   PROXY_TYPE_AUTO_PROXY_URL and no URL. So the snapshot's "active" (which
//   asks WinINet whether our PAC is set) stays false under Wine; the test
//   checks the program's own record (state.json, the served PAC) and the
//   part Wine keeps: ProxyEnable, cleared by the flags word 5 and put back
//   from the backup (the program recognises the plain "direct" that Wine
//   reads back right after its change as its own). The option records themselves are checked
//   through the seam by the platform layer's tests.
// - Certificate checks of Schannel's automatic validation: Wine accepts a
//   server certificate of any CA there. The test therefore names the
//   service's CA in SSL_CERT_FILE, which the program hands to curl
//   (CURLOPT_CAINFO); curl then checks the chain itself through crypt32,
//   which Wine does (another CA fails with CERT_TRUST_IS_PARTIAL_CHAIN).
// - RefreshPolicyEx is not exported: the policy refresh does nothing.
//
// Run by scripts/test-windows.sh with DOVRELINTH_WINDOWS_EXE naming
// build/windows/dovrelinth.exe; skipped without it, without Wine or without
// the rights to build namespaces.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "browser/pac.h"
#include "program_box.h"
#include "program_client.h"
#include "program_runner.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "warp_sim.h"

namespace dovrelinth::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using testsupport::ProgramRunner;
using testsupport::WebClient;

// One registry key as `reg query` lists it: value name -> "TYPE data".
using RegValues = std::map<std::string, std::string>;

std::string Print(const RegValues& v) {
  std::string out;
  for (const auto& [name, data] : v) out += "  " + name + " = " + data + "\n";
  return out.empty() ? "  (none)\n" : out;
}

// A throw-away Wine prefix with a headless graphics driver; its wineserver
// is stopped and the folder removed at the end.
class WinePrefix {
 public:
  std::string Create(const fs::path& dir) {
    dir_ = dir;
    fs::create_directories(dir_);
    // Windows 10, and no graphics driver: windows exist without a display.
    const fs::path setup = dir_.parent_path() / "prefix-setup.reg";
    std::ofstream(setup) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Wine]\n\"Version\"=\"win10\"\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\n\"Graphics\"=\"null\"\n";
    std::string out;
    // The first call makes the prefix (tens of seconds on a busy machine).
    if (Import(setup, &out) != 0) return "cannot create a Wine prefix: " + out;
    return {};
  }
  ~WinePrefix() {
    if (dir_.empty()) return;
    Run(Cmd({"wineserver", "-k"}), nullptr);
    Run(Cmd({"wineserver", "-w"}), nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The environment every Wine process of this prefix gets.
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"WINEPREFIX", dir_.string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }
  std::vector<std::string> Cmd(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    for (const auto& [k, v] : Env()) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  int Import(const fs::path& regFile, std::string* out) const {
    return Wine({"reg", "import", "Z:" + regFile.string()}, out);
  }
  int Wine(std::vector<std::string> args, std::string* out) const {
    args.insert(args.begin(), WineBinary());
    return Run(Cmd(args), out);
  }

  // The values of one key; nullopt when the key does not exist.
  std::optional<RegValues> Query(const std::string& key) const {
    std::string out;
    // Under heavy load a query has once come back empty for a key that was
    // there; anything but "no such key" is asked again before it counts.
    for (int attempt = 1;; ++attempt) {
      out.clear();
      if (Wine({"reg", "query", key}, &out) == 0) break;
      if (out.find("Unable to find the specified registry key") != std::string::npos)
        return std::nullopt;
      if (attempt == 3) {
        ADD_FAILURE() << "reg query " << key << " failed:\n" << out;
        return std::nullopt;
      }
      std::this_thread::sleep_for(1s);
    }
    RegValues values;
    static const std::regex line(R"(^    (.*?)    (REG_[A-Z_]+)    ?(.*?)\r?$)");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) values[m[1]] = m[2].str() + " " + m[3].str();
    }
    return values;
  }

  // The program's data folder inside the prefix (Wine sets LOCALAPPDATA).
  fs::path DataDir() const {
    const fs::path users = dir_ / "drive_c" / "users";
    std::error_code ec;
    for (const auto& u : fs::directory_iterator(users, ec)) {
      const fs::path d = u.path() / "AppData" / "Local" / "Orvantix" / "1111-orvantix";
      if (fs::is_directory(d)) return d;
    }
    return {};
  }

  // The Wine loader's full path (the runner starts programs without a PATH
  // search).
  static std::string WineBinary() {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (const char* name : {"wine64", "wine"}) {
      path.clear();
      path.seekg(0);
      for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0)
          return (fs::path(dir) / name).string();
    }
    return "/usr/bin/wine";
  }

 private:
  fs::path dir_;
};

constexpr const char* kInetKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
constexpr const char* kChromeKey = R"(HKLM\SOFTWARE\Policies\Google\Chrome)";
constexpr const char* kEdgeMachineKey = R"(HKLM\SOFTWARE\Policies\Microsoft\Edge)";
constexpr const char* kEdgeUserKey = R"(HKCU\SOFTWARE\Policies\Microsoft\Edge)";

// What a user's machine held before the program was first switched on: a
// corporate proxy in the system setting, Chrome pinned to it by machine
// policy, and unrelated values the program must never touch.
constexpr const char* kOriginals = R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings]
"ProxyEnable"=dword:00000001
"ProxyServer"="corp-proxy.example:3128"
"ProxyOverride"="<local>;*.corp.example"

[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Google\Chrome]
"HomepageLocation"="https://intranet.corp.example/"
"ProxyBypassList"="<local>;*.corp.example"
"ProxyMode"="fixed_servers"
"ProxyServer"="corp-proxy.example:3128"

[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Edge]
"HomepageLocation"="https://intranet.corp.example/"

[HKEY_CURRENT_USER\SOFTWARE\Policies\Microsoft\Edge]
"ProxySettings"="{\"ProxyMode\":\"system\"}"
)";

class WindowsProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("DOVRELINTH_WINDOWS_EXE");
    if (exe == nullptr || *exe == '\0')
      GTEST_SKIP() << "DOVRELINTH_WINDOWS_EXE is not set (scripts/test-windows.sh sets it to "
                      "build/windows/dovrelinth.exe)";
    exe_ = fs::absolute(exe);
    if (!fs::exists(exe_)) GTEST_SKIP() << exe_ << " does not exist";
    if (!HaveTool("wine") && !HaveTool("wine64")) GTEST_SKIP() << "Wine is not installed";
    std::string why = sim_.Start();
    if (why.empty()) why = box_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  fs::path exe_;
  WarpSim sim_;
  ProgramBox box_;
};

TEST_F(WindowsProgramE2E, EnableReachesTheTunnelDisableRestoresTheRegistry) {
  if (IsSkipped()) return;
  const auto started = Clock::now();
  auto seconds = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  };
  const fs::path root = box_.Root("wine");
  WinePrefix prefix;
  ASSERT_EQ(prefix.Create(root / "prefix"), "");
  RecordProperty("prefix_ready_s", seconds());

  // The user's values, as the machine held them.
  const fs::path reg = root / "originals.reg";
  std::ofstream(reg) << kOriginals;
  std::string out;
  ASSERT_EQ(prefix.Import(reg, &out), 0) << out;
  const std::vector<std::string> keys = {kInetKey, kChromeKey, kEdgeMachineKey, kEdgeUserKey};
  std::map<std::string, RegValues> originals;
  for (const auto& k : keys) {
    auto v = prefix.Query(k);
    ASSERT_TRUE(v.has_value()) << k;
    originals[k] = *v;
  }
  ASSERT_EQ(originals[kInetKey]["ProxyEnable"], "REG_DWORD 0x1") << Print(originals[kInetKey]);
  ASSERT_EQ(originals[kChromeKey]["ProxyMode"], "REG_SZ fixed_servers");

  // The service's CA in Windows form (Z: is the Linux root in a prefix).
  auto env = prefix.Env();
  env.emplace_back("SSL_CERT_FILE", "Z:" + sim_.CAFile());
  ProgramRunner prog({.exe = WinePrefix::WineBinary(),
                      .root = root,
                      .args = {exe_.string(), "--web", "--no-window"},
                      .env = env});
  // Standard output in text mode: the line ends in CR LF.
  const std::string url(util::TrimSpace(prog.WaitBaseURL(0, 180s)));
  ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/)")))
      << "address line " << util::Quote(url) << "\n"
      << prog.Stderr();
  WebClient ui(url);
  ASSERT_EQ(ui.Token().size(), 32u) << "no session token in the page";
  const HttpReply forged =
      ui.Request("POST", "/api/enable", {{"X-Dovrelinth-Token", std::string(32, '0')}});
  EXPECT_EQ(forged.status, 400) << "a wrong token is refused: " << forged.body;
  EXPECT_TRUE(Body(forged).contains("error")) << forged.body;

  // Started: the route guard's baseline and the direct trace (HTTPS, the
  // name from /etc/hosts) as on Linux.
  Json snap = WaitSnapshot(
      ui, [](const Json& s) { return !s["diagnostics"].value("checked_at", "").empty(); }, 120s);
  RecordProperty("started_s", seconds());
  EXPECT_TRUE(util::HasPrefix(snap["logs"][0].value("message", ""),
                              "Khởi động Orvantix Dovrelinth v1.3.0 (Windows 10."))
      << Logs(snap);
  EXPECT_EQ(snap["active"], false);
  EXPECT_EQ(snap["guard"]["baseline"]["next_hop"], kGateway) << snap["guard"].dump();
  EXPECT_EQ(snap["guard"]["baseline"]["interface_name"], kProgramIface);
  EXPECT_EQ(snap["guard"]["safe"], true);
  EXPECT_EQ(snap["diagnostics"]["direct"]["ip"], kDirectIP) << snap["diagnostics"].dump();

  // Enable: registration, the tunnel through an anycast endpoint, the proxy.
  HttpReply en = ui.Post("/api/enable");
  RecordProperty("enabled_s", seconds());
  ASSERT_EQ(en.status, 200) << en.error << en.body << "\n" << sim_.Debug();
  snap = Body(en);
  EXPECT_EQ(snap["settings"]["active"], true) << Logs(snap);
  EXPECT_EQ(snap["settings"]["applied_port"], 40000);
  EXPECT_EQ(snap["warp_status"]["connected"], true);
  EXPECT_EQ(snap["diagnostics"]["port_open"], true);
  EXPECT_EQ(snap["diagnostics"]["proxy"]["ip"], kTunnelIP) << snap["diagnostics"].dump();
  EXPECT_EQ(snap["diagnostics"]["proxy"]["warp"], "on");
  EXPECT_EQ(snap["diagnostics"]["direct"]["ip"], kDirectIP);
  const Json stats = sim_.Stats();
  EXPECT_EQ(stats["registrations"], 1) << stats.dump();
  EXPECT_EQ(stats["bad_reserved"], 0) << stats.dump();
  EXPECT_GT(stats["relayed_in"].get<int>(), 0) << stats.dump();

  // A browser's requests: the PAC, then SOCKS5 and HTTP CONNECT to a server
  // that exists only inside the tunnel.
  browser::RoutingSpec all{"all", 40000, {}, {}, "direct"};
  EXPECT_EQ(WithoutStamp(FetchPAC(40000)), WithoutStamp(*browser::BuildPACScript(all)));
  for (const std::string proxy : {"socks5h://127.0.0.1:40000", "http://127.0.0.1:40000"})
    EXPECT_EQ(GetThrough(proxy, "https://hello.test/hello", 60s), "200 hello through the tunnel\n")
        << proxy;

  // The machine while routing is on. Chrome (not chosen) is pinned to a
  // direct connection by machine policy, its unrelated value kept; Edge's
  // values are untouched; the flags word without the manual-proxy bit
  // clears ProxyEnable.
  std::map<std::string, RegValues> on;
  for (const auto& k : keys) on[k] = prefix.Query(k).value_or(RegValues{});
  EXPECT_EQ(on[kChromeKey],
            (RegValues{{"HomepageLocation", "REG_SZ https://intranet.corp.example/"},
                       {"ProxyMode", "REG_SZ direct"}}))
      << Print(on[kChromeKey]);
  EXPECT_EQ(on[kEdgeMachineKey], originals[kEdgeMachineKey]);
  EXPECT_EQ(on[kEdgeUserKey], originals[kEdgeUserKey]);
  EXPECT_EQ(on[kInetKey]["ProxyEnable"], "REG_DWORD 0x0") << Print(on[kInetKey]);
  EXPECT_EQ(on[kInetKey]["ProxyServer"], originals[kInetKey]["ProxyServer"])
      << "the manual server is not written";
  if (on[kInetKey].count("AutoConfigURL") == 0) {
    // Wine keeps no auto-configuration URL, so WinINet cannot report ours.
    EXPECT_EQ(snap["active"], false);
  } else {
    EXPECT_TRUE(util::HasPrefix(on[kInetKey]["AutoConfigURL"],
                                "REG_SZ http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v="))
        << Print(on[kInetKey]);
    EXPECT_EQ(snap["active"], true);
  }
  const fs::path dataDir = prefix.DataDir();
  ASSERT_FALSE(dataDir.empty()) << "no data folder in the prefix";
  Json state = ReadJSONFile(dataDir / "state.json");
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["applied_port"], 40000);
  // The manual proxy the user had (PROXY_TYPE_PROXY) is in the backup.
  EXPECT_NE(state["wininet_backup"].value("flags", 0) & 2, 0) << state.dump();
  EXPECT_EQ(state["chrome_backup"]["proxy_mode"], "fixed_servers") << state.dump();
  EXPECT_EQ(state["chrome_backup"]["proxy_server"], "corp-proxy.example:3128");

  // Disable: every value back as the user had it, the port closed.
  HttpReply off = ui.Post("/api/disable");
  ASSERT_EQ(off.status, 200) << off.error << off.body;
  EXPECT_EQ(Body(off)["active"], false);
  EXPECT_EQ(Body(off)["settings"]["active"], false);
  EXPECT_EQ(Body(off)["warp_status"]["connected"], false);
  for (const auto& k : keys) {
    auto v = prefix.Query(k);
    ASSERT_TRUE(v.has_value()) << k;
    EXPECT_EQ(*v, originals[k]) << k << "\nnow:\n"
                                << Print(*v) << "before:\n"
                                << Print(originals[k]);
  }
  state = ReadJSONFile(dataDir / "state.json");
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["applied_port"], 0);
  for (const char* backup : {"wininet_backup", "edge_backup", "chrome_backup"})
    EXPECT_FALSE(state.contains(backup)) << backup;
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the proxy port is closed";

  // The user quits from the page; the program ends normally.
  EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog.WaitExit(120s), 0) << prog.Stderr();
  const std::string startupLog = util::ReadFile(dataDir / "startup.log").value_or("");
  EXPECT_NE(startupLog.find("Web UI listening at " + url), std::string::npos) << startupLog;
  for (const auto& k : keys) EXPECT_EQ(prefix.Query(k).value_or(RegValues{}), originals[k]) << k;
  RecordProperty("total_s", seconds());
}

}  // namespace
}  // namespace dovrelinth::e2e
