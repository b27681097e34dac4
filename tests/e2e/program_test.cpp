// The program as a user runs it: the executable, unmodified, in a network
// namespace of its own whose traffic reaches only the simulated WARP
// service, driven through its web interface (with the session token read
// from the page), its local proxy and the files it leaves behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/pac.h"
#include "program_box.h"
#include "util/format.h"
#include "util/http.h"
#include "warp/http.h"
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

constexpr auto kOpLimit = std::chrono::seconds(120);

// --- one run of the executable ----------------------------------------------

class Program {
 public:
  Program(std::vector<std::string> args, const std::vector<std::string>& env,
          const fs::path& stderrLog) {
    args.insert(args.begin(), DV_PROGRAM);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int errFd = ::open(stderrLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      if (errFd >= 0) ::dup2(errFd, 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (errFd >= 0) ::close(errFd);
    out_ = fds[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }
  ~Program() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !status_; }

  // The web interface's address, the line it prints on standard output.
  std::string URL(Clock::duration limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (util::HasPrefix(l, "http://127.0.0.1:")) return true;
      return eof_;
    });
    for (const auto& l : lines_)
      if (util::HasPrefix(l, "http://127.0.0.1:")) return l;
    return {};
  }

  // The exit code, or nothing when it is still running after the limit (or
  // was ended by a signal).
  std::optional<int> Wait(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  void ReadOutput() {
    std::string buf;
    char chunk[1024];
    while (!stop_) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      std::lock_guard lk(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      buf.append(chunk, n);
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
        lines_.push_back(buf.substr(0, nl));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// --- the web interface, as the page uses it ----------------------------------

struct Answer {
  long status = 0;
  Json body;
  std::string error;  // transport failure
};

Answer Call(const std::string& method, const std::string& url, const std::string& token = {},
            const std::string& body = {}) {
  util::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.useEnvironmentProxy = false;
  req.totalTimeout = kOpLimit;
  if (!token.empty()) req.headers.emplace_back("X-Dovrelinth-Token", token);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  Answer a;
  auto r = util::HttpDo(req);
  if (!r) {
    a.error = r.error().Message();
    return a;
  }
  a.status = r->status;
  auto j = util::ParseJSON(r->body);
  a.body = j ? *j : Json(r->body);
  return a;
}

class WebUI {
 public:
  // Opens the page and takes the session token from it, as the page does.
  explicit WebUI(std::string base) : base_(std::move(base)) {
    util::HttpRequest req;
    req.url = base_;
    req.useEnvironmentProxy = false;
    req.totalTimeout = 30s;
    auto page = util::HttpDo(req);
    if (!page) return;
    std::smatch m;
    static const std::regex tag(R"re(<meta name="dovrelinth-token" content="([0-9a-f]{32})" />)re");
    if (std::regex_search(page->body, m, tag)) token_ = m[1];
  }
  const std::string& Token() const { return token_; }
  const std::string& Base() const { return base_; }

  Json Snapshot() const { return Call("GET", base_ + "api/snapshot").body; }
  // A state-changing operation ("enable", "settings", ...).
  Answer Post(const std::string& op, const Json& body = nullptr) const {
    return Call("POST", base_ + "api/" + op, token_, body.is_null() ? "" : body.dump());
  }

  // Polls the snapshot until pred holds; returns the last one seen.
  template <typename Pred>
  Json WaitSnapshot(Pred pred, Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    Json s = Snapshot();
    while (!pred(s) && Clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      s = Snapshot();
    }
    return s;
  }

 private:
  std::string base_;
  std::string token_;
};

// The page's event stream, collected in the background.
class EventStream {
 public:
  explicit EventStream(const std::string& base)
      : ctx_(util::Context::WithCancel(util::Context::Background())) {
    thread_ = std::thread([this, url = base + "api/events"] {
      util::HttpRequest req;
      req.url = url;
      req.useEnvironmentProxy = false;
      req.ctx = &ctx_;
      req.onStart = [this](long status, std::int64_t) {
        std::lock_guard lk(mu_);
        connected_ = status == 200;
        cv_.notify_all();
        return util::Error();
      };
      req.onData = [this](std::string_view chunk) {
        std::lock_guard lk(mu_);
        buf_.append(chunk);
        for (std::size_t end; (end = buf_.find("\n\n")) != std::string::npos;
             buf_.erase(0, end + 2)) {
          const std::string frame = buf_.substr(0, end);
          if (!util::HasPrefix(frame, "data: ")) continue;  // ": connected", ": ping"
          if (auto j = util::ParseJSON(frame.substr(6))) events_.push_back(*j);
        }
        cv_.notify_all();
        return util::Error();
      };
      (void)util::HttpDo(req);
    });
  }
  ~EventStream() {
    ctx_.Cancel();
    thread_.join();
  }
  bool WaitConnected(Clock::duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_; });
  }
  // The first event (name, payload) for which pred holds.
  template <typename Pred>
  std::optional<Json> WaitFor(const std::string& name, Pred pred, Clock::duration limit) {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_)
        if (e.value("name", "") == name && pred(e["payload"])) {
          found = e["payload"];
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  util::Context ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<Json> events_;
  bool connected_ = false;
};

// --- the machine's stores -----------------------------------------------------

// What routing changes on the machine: the system proxy setting and the two
// registry hives.
// JSON compared without regard to member order, which carries no meaning
// in these files.
nlohmann::json Norm(const Json& j) { return nlohmann::json(j); }

struct Stores {
  Json systemProxy, machineHive, userHive;
  bool operator==(const Stores& o) const {
    return Norm(systemProxy) == Norm(o.systemProxy) && Norm(machineHive) == Norm(o.machineHive) &&
           Norm(userHive) == Norm(o.userHive);
  }
};
void PrintTo(const Stores& s, std::ostream* os) {
  *os << "system proxy " << s.systemProxy.dump() << "\nHKLM " << s.machineHive.dump() << "\nHKCU "
      << s.userHive.dump();
}

constexpr const char* kEdgeKey = "SOFTWARE\\Policies\\Microsoft\\Edge";
constexpr const char* kChromeKey = "SOFTWARE\\Policies\\Google\\Chrome";

// What a user's machine held before the program was first switched on: a
// corporate PAC in the system setting, Chrome pinned to a corporate proxy
// by machine policy, and unrelated policies the program must never touch.
Stores UserOriginals() {
  Stores s;
  s.systemProxy = {{"auto_config_url", "http://wpad.corp.example/wpad.dat"}, {"flags", 5}};
  s.machineHive = {{kChromeKey,
                    {{"HomepageLocation", "https://intranet.corp.example/"},
                     {"ProxyBypassList", "<local>;*.corp.example"},
                     {"ProxyMode", "fixed_servers"},
                     {"ProxyServer", "corp-proxy.example:3128"}}},
                   {kEdgeKey, {{"HomepageLocation", "https://intranet.corp.example/"}}}};
  s.userHive = {{kEdgeKey, {{"ProxySettings", R"({"ProxyMode":"system"})"}}}};
  return s;
}

class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sim_.Start();
    if (why.empty()) why = box_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  Stores ReadStores(const ProgramBox::Instance& inst) const {
    return {ReadJSONFile(inst.DataDir() / "system-proxy.json"), ReadJSONFile(box_.MachineHive()),
            ReadJSONFile(inst.DataDir() / "registry" / "hkcu.json")};
  }
  void SeedStores(const ProgramBox::Instance& inst, const Stores& s) const {
    WriteJSONFile(inst.DataDir() / "system-proxy.json", s.systemProxy);
    WriteJSONFile(box_.MachineHive(), s.machineHive);
    WriteJSONFile(inst.DataDir() / "registry" / "hkcu.json", s.userHive);
  }

  std::unique_ptr<Program> Start(const ProgramBox::Instance& inst,
                                 std::vector<std::string> args = {"--no-window"}) const {
    return std::make_unique<Program>(std::move(args), box_.Env(inst), inst.root / "stderr.log");
  }

  WarpSim sim_;
  ProgramBox box_;
};

// The served PAC with its build time stamp blanked.
std::string WithoutStamp(const std::string& pac) {
  static const std::regex ts(R"(ts=\d+)");
  return std::regex_replace(pac, ts, "ts=");
}

std::string FetchPAC(int port) {
  warp::http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/orvantix-proxy.pac", port);
  req.totalTimeout = 10s;
  warp::http::Response resp;
  if (util::Error err = warp::http::Do(util::Context::Background(), req, resp))
    return "error: " + err.Message();
  return resp.body;
}

// GET through the local proxy as a browser would: SOCKS5 with the name
// resolved by the proxy, or HTTP CONNECT.
std::string GetThrough(const std::string& proxy, const std::string& url) {
  warp::http::Request req;
  req.url = url;
  req.proxy = proxy;
  req.totalTimeout = 30s;
  warp::http::Response resp;
  if (util::Error err = warp::http::Do(util::Context::Background(), req, resp))
    return "error: " + err.Message();
  return fmt::format("{} {}", resp.status, resp.body);
}

bool HasLog(const Json& snapshot, const std::string& level, const std::string& module,
            const std::string& prefix) {
  for (const auto& e : snapshot["logs"])
    if (e.value("level", "") == level && e.value("module", "") == module &&
        util::HasPrefix(e.value("message", ""), prefix))
      return true;
  return false;
}

std::string Logs(const Json& snapshot) {
  std::string out;
  for (const auto& e : snapshot["logs"])
    out += e.value("level", "") + " " + e.value("module", "") + " " + e.value("message", "") + "\n";
  return out;
}

TEST_F(ProgramE2E, FirstStartEnableChangeSettingsDisable) {
  if (IsSkipped()) return;
  auto inst = box_.NewInstance("main");
  const Stores originals = UserOriginals();
  SeedStores(inst, originals);

  auto prog = Start(inst);
  const std::string url = prog->URL(60s);
  ASSERT_FALSE(url.empty()) << "no address printed";
  WebUI ui(url);
  ASSERT_EQ(ui.Token().size(), 32u) << "no session token in the page";

  // 1. First start: start-up log, snapshot, route guard baseline, the
  // start-up diagnostics (direct only: nothing listens on the port yet).
  {
    std::ifstream in(inst.DataDir() / "startup.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u);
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
  Json snap = ui.WaitSnapshot(
      [](const Json& s) { return !s["diagnostics"].value("checked_at", "").empty(); }, 60s);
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
  EXPECT_EQ(ReadStores(inst), originals) << "the first start changed nothing yet";

  // 2. Enable in mode "all".
  Answer en = ui.Post("enable");
  ASSERT_EQ(en.status, 200) << en.error << en.body.dump() << "\n" << sim_.Debug();
  snap = en.body;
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
  EXPECT_EQ(snap["edge"]["scope"], "WinINet");
  EXPECT_EQ(snap["edge"]["mode"], "all_pac");

  browser::RoutingSpec all{"all", 40000, {}, {}, "direct"};
  EXPECT_EQ(WithoutStamp(FetchPAC(40000)), WithoutStamp(*browser::BuildPACScript(all)));
  for (const std::string proxy : {"socks5h://127.0.0.1:40000", "http://127.0.0.1:40000"})
    EXPECT_EQ(GetThrough(proxy, "https://hello.test/hello"), "200 hello through the tunnel\n")
        << proxy;

  // The stores hold the synchronisation's values: the system setting points
  // at the PAC; Edge (chosen) follows it, its policies untouched; Chrome
  // (not chosen) is pinned to a direct connection in the machine hive.
  Stores on = ReadStores(inst);
  EXPECT_EQ(on.systemProxy["flags"], 5);
  EXPECT_TRUE(util::HasPrefix(on.systemProxy.value("auto_config_url", ""),
                              "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v="))
      << on.systemProxy.dump();
  Json chromePinned = originals.machineHive;
  chromePinned[kChromeKey] = {{"HomepageLocation", "https://intranet.corp.example/"},
                              {"ProxyMode", "direct"}};
  EXPECT_EQ(Norm(on.machineHive), Norm(chromePinned));
  EXPECT_EQ(Norm(on.userHive), Norm(originals.userHive));
  const Json state = ReadJSONFile(inst.DataDir() / "state.json");
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["applied_port"], 40000);
  EXPECT_EQ(Norm(state["wininet_backup"]), Norm(originals.systemProxy));
  EXPECT_EQ(Norm(state["chrome_backup"]), nlohmann::json::parse(R"({
      "scope": "HKLM", "has_proxy_settings": false, "has_proxy_mode": true,
      "proxy_mode": "fixed_servers", "has_proxy_server": true,
      "proxy_server": "corp-proxy.example:3128", "has_proxy_bypass": true,
      "proxy_bypass": "<local>;*.corp.example", "has_proxy_pac_url": false})"))
      << state.dump();
  EXPECT_FALSE(state.contains("edge_backup"));

  // 3. Settings changed while active: mode "rules" with a WARP, a direct and
  // a user-proxy rule; the served PAC and the system setting follow at once.
  Json settings = snap["settings"];
  settings["routing_mode"] = "rules";
  settings["default_action"] = "direct";
  settings["rules"] = Json::parse(R"([
      {"id": "r1", "pattern": "hello.test", "action": "warp", "enabled": true},
      {"id": "r2", "pattern": "https://intranet.corp.example/wiki", "action": "direct", "enabled": true},
      {"id": "r3", "pattern": "*.partner.example", "action": "proxy", "proxy": "192.0.2.10:8080", "enabled": true}])");
  Answer changed = ui.Post("settings", settings);
  ASSERT_EQ(changed.status, 200) << changed.error << changed.body.dump();
  EXPECT_EQ(changed.body["settings"]["routing_mode"], "rules");
  browser::RoutingSpec rules{"rules", 40000, {}, {}, "direct"};
  for (const auto& r : settings["rules"])
    rules.Rules.push_back({r["id"], r["pattern"], r["action"], r.value("proxy", ""), true});
  const std::string rulesPAC = FetchPAC(40000);
  EXPECT_EQ(WithoutStamp(rulesPAC), WithoutStamp(*browser::BuildPACScript(rules)));
  EXPECT_NE(rulesPAC.find("PROXY 192.0.2.10:8080"), std::string::npos) << rulesPAC;
  EXPECT_TRUE(util::HasPrefix(ReadStores(inst).systemProxy.value("auto_config_url", ""),
                              "http://127.0.0.1:40000/orvantix-proxy.pac?mode=rules&v="));
  EXPECT_EQ(changed.body["edge"]["mode"], "pac_script");
  // The rule sends hello.test through WARP; the tunnel still carries it.
  EXPECT_EQ(GetThrough("socks5h://127.0.0.1:40000", "https://hello.test/hello"),
            "200 hello through the tunnel\n");

  // 4. Disable: every store is back exactly as the user had it.
  Answer off = ui.Post("disable");
  ASSERT_EQ(off.status, 200) << off.error << off.body.dump();
  EXPECT_EQ(off.body["active"], false);
  EXPECT_EQ(off.body["warp_status"]["connected"], false);
  EXPECT_EQ(ReadStores(inst), originals);
  const Json after = ReadJSONFile(inst.DataDir() / "state.json");
  EXPECT_EQ(after["active"], false);
  EXPECT_EQ(after["applied_port"], 0);
  for (const char* backup : {"wininet_backup", "edge_backup", "chrome_backup"})
    EXPECT_FALSE(after.contains(backup)) << backup;
  EXPECT_EQ(after["routing_mode"], "rules") << "the settings stay";
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the proxy port is closed";

  // The user quits from the page; the program ends normally.
  EXPECT_EQ(ui.Post("shutdown").status, 200);
  EXPECT_EQ(prog->Wait(30s), 0);
  EXPECT_EQ(ReadStores(inst), originals);
}

// Starts of the stand-in browsers that opened the page at url as an app window.
int AppWindowsFor(const ProgramBox& box, const std::string& url) {
  int n = 0;
  for (const auto& args : box.BrowserStarts())
    for (const auto& a : args) n += a == "--app=" + url + "?app=1";
  return n;
}

TEST_F(ProgramE2E, KilledWhileActiveThenStartedAgainSecondStartRouteMoves) {
  if (IsSkipped()) return;
  auto inst = box_.NewInstance("crash");
  const Stores originals = UserOriginals();
  SeedStores(inst, originals);

  // 5. Killed while routing is on: the changes stay behind, the port closes.
  Stores leftovers;
  {
    auto prog = Start(inst);
    WebUI ui(prog->URL(60s));
    Answer en = ui.Post("enable");
    ASSERT_EQ(en.status, 200) << en.error << en.body.dump() << "\n" << sim_.Debug();
    ASSERT_EQ(en.body["active"], true);
    leftovers = ReadStores(inst);
    ASSERT_NE(leftovers, originals);
    prog->Signal(SIGKILL);
    prog->Wait(30s);
    ASSERT_FALSE(prog->Running());
  }
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the proxy port is closed";
  EXPECT_EQ(ReadStores(inst), leftovers);
  EXPECT_EQ(ReadJSONFile(inst.DataDir() / "state.json")["active"], true);

  // Started again, this time with its window (a stand-in browser): the
  // leftovers point at a closed port and are removed.
  auto prog = Start(inst, {});
  const std::string url = prog->URL(60s);
  ASSERT_FALSE(url.empty());
  WebUI ui(url);
  Json snap = ui.WaitSnapshot(
      [](const Json& s) {
        return HasLog(s, "ok", "recovery", "Đã khôi phục trình duyệt về mạng gốc");
      },
      30s);
  EXPECT_TRUE(HasLog(snap, "warn", "recovery",
                     "Phát hiện cấu hình proxy cũ (WinINet=true · /) khi dịch vụ 1.1.1.1 đang "
                     "tắt — tự khôi phục mạng gốc"))
      << Logs(snap);
  EXPECT_EQ(ReadStores(inst), originals);
  Json state = ReadJSONFile(inst.DataDir() / "state.json");
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["applied_port"], 0);
  for (const char* backup : {"wininet_backup", "edge_backup", "chrome_backup"})
    EXPECT_FALSE(state.contains(backup)) << backup;
  EXPECT_EQ(snap["active"], false);

  // 7. A second start exits 0 at once and asks the first to show itself:
  // its app window opens again.
  const auto windowOpened = [&](int n) {
    const auto end = Clock::now() + 20s;
    while (AppWindowsFor(box_, url) < n && Clock::now() < end) std::this_thread::sleep_for(100ms);
    return AppWindowsFor(box_, url);
  };
  EXPECT_EQ(windowOpened(1), 1) << "the window opened at start";
  {
    auto second = Start(inst);
    EXPECT_EQ(second->Wait(30s), 0);
    EXPECT_TRUE(second->URL(1s).empty()) << "the second start served nothing";
  }
  EXPECT_EQ(windowOpened(2), 2);
  std::ifstream in(inst.DataDir() / "startup.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 22 ? l.substr(22) : l);
  ASSERT_EQ(lines.size(), 2u) << "only the second start's lines";
  EXPECT_TRUE(util::HasPrefix(lines[0], "Start v1.3.0 | OS=")) << lines[0];
  EXPECT_EQ(lines[1], "Existing instance detected — notifying and exiting");

  // 6. Routing on, then the default route moves to another gateway: the
  // guard switches routing off by itself and tells the page.
  EventStream events(url);
  ASSERT_TRUE(events.WaitConnected(10s));
  Answer en = ui.Post("enable");
  ASSERT_EQ(en.status, 200) << en.error << en.body.dump();
  ASSERT_EQ(en.body["active"], true);
  ASSERT_TRUE(box_.MoveDefaultRoute(kOtherGateway));
  const auto moved = Clock::now();
  auto off = events.WaitFor(
      "state:updated",
      [](const Json& s) { return s["settings"]["active"] == false && s["guard"]["safe"] == false; },
      60s);
  ASSERT_TRUE(off.has_value()) << Logs(ui.Snapshot());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
  RecordProperty("guard_reaction_ms", std::to_string(took.count()));
  const std::string reason =
      fmt::format("Gateway mặc định thay đổi: {} -> {}", kGateway, kOtherGateway);
  EXPECT_EQ((*off)["guard"]["reason"], reason);
  EXPECT_EQ((*off)["guard"]["current"]["next_hop"], kOtherGateway);
  EXPECT_EQ((*off)["active"], false);
  EXPECT_TRUE(HasLog(*off, "error", "safety",
                     "CẢNH BÁO RDP: " + reason + " — tự ngắt WARP để giữ an toàn RDP!"))
      << Logs(*off);
  EXPECT_EQ(ReadStores(inst), originals);
  state = ReadJSONFile(inst.DataDir() / "state.json");
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["applied_port"], 0);
  EXPECT_FALSE(state.contains("wininet_backup"));
  EXPECT_TRUE(FetchPAC(40000).starts_with("error: ")) << "the tunnel and the proxy are down";

  EXPECT_EQ(ui.Post("shutdown").status, 200);
  EXPECT_EQ(prog->Wait(30s), 0);
}

}  // namespace
}  // namespace dovrelinth::e2e
