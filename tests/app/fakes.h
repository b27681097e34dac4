/*
 * Test doubles for every dependency the Controller reaches the machine through: registry, WinINet
 * proxy, tunnel engine, default route, browser lookup, diagnostics, tray, window shell, process
 * facts and updates. Tests steer them through public flags, error fields and hook functions, and
 * read back what the Controller asked for through their getters. Registry and SysProxy can share
 * one Journal, which records each change they make in order and can throw Crash or stall the
 * caller at a chosen change. Hooks such as onConnect, onReport, onCheck and onCleanup run without
 * the fake's lock and receive the operation's stop token, so they can model cancellable blocking
 * work with WaitStop and StopErr.
 */
#pragma once
// Substitutes for everything the Controller reaches the machine through.
// Each keeps its state under a lock (the Controller calls from several
// threads) and records what it was asked to do.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/deps.h"
#include "config/state.h"
#include "runtime/deadline.h"
#include "platform/registry.h"
#include "platform/sysproxy.h"
#include "warp/engine.h"

namespace dovrelinth::app::fakes {

// For hooks that stand for blocking work: waits until the operation's token
// stops (true) or d passes.
inline bool WaitStop(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  return runtime::SleepFor(stop, d);
}
// What blocking work that stopped answers.
inline util::Error StopErr(const std::stop_token& stop) {
  // A default Error counts as success: callers test it with if and return it with {}. So a hook
  // that ends with StopErr after WaitStop succeeds when it waited out its time and fails with
  // CanceledError only when its token was stopped.
  return stop.stop_requested() ? util::CanceledError() : util::Error();
}

// Thrown by a fake to simulate the process dying right after a change.
struct Crash {};

// A shared, ordered record of changes made to the machine through the fakes,
// so tests can check the order of effects across them. With CrashAt(n) the
// n-th change is made and then the "process dies"; with BlockAt(n) the n-th
// change is made and the changing call then waits for Release(). The fakes
// add their line after releasing their own lock, so that a blocked change
// does not hold up other calls into the same fake.
class Journal {
 public:
  // Thresholds are compared with the line count after the push, so they count from 1. With
  // CrashAt(2), the first change leaves one line and goes through; the second leaves two and
  // throws. Crash is checked first, so if both thresholds name the same change, it crashes and
  // does not block.
  void Add(std::string s) {
    std::unique_lock l(mu_);
    lines_.push_back(std::move(s));
    // The exception unwinds the unique_lock, so mu_ is released and the test can still call
    // Lines().
    if (crashAt_ != 0 && lines_.size() == crashAt_) throw Crash{};
    if (blockAt_ != 0 && lines_.size() == blockAt_) {
      blocked_ = true;
      cv_.notify_all();
      // Waiting releases mu_, so the test thread can run WaitBlocked, Lines and Release while only
      // this changing call is stalled.
      cv_.wait(l, [&] { return released_; });
    }
  }
  // Zero disables it. The test is equality against the total line count, so a threshold already
  // passed never fires unless Clear() resets the count.
  void CrashAt(std::size_t n) {
    std::lock_guard l(mu_);
    crashAt_ = n;
  }
  // Resets both flags, so a Release() from an earlier block cannot let this one through at once.
  void BlockAt(std::size_t n) {
    std::lock_guard l(mu_);
    blockAt_ = n;
    blocked_ = released_ = false;
  }
  // Returns false if no change reached the block point before the timeout. blocked_ stays true
  // after Release() until the next BlockAt.
  bool WaitBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return blocked_; });
  }
  // released_ stays set, but each block threshold can be reached only once, so it does not affect
  // later calls until BlockAt resets it.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Only the lines are dropped. Crash and block thresholds stay as they are and now count from
  // zero again.
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t crashAt_ = 0, blockAt_ = 0;
  bool blocked_ = false, released_ = false;
};

// An in-memory registry: one flat map keyed by the text that Path builds. Changes go to the
// journal only when they succeed.
class Registry : public platform::RegBackend {
 public:
  explicit Registry(std::shared_ptr<Journal> j = nullptr) : journal_(std::move(j)) {}
  // Only reports the flag from SetHKLMWritable, false by default. SetString and DeleteValue accept
  // the HKLM scope either way.
  bool CanWriteHKLM() override {
    std::lock_guard l(mu_);
    return hklm_;
  }
  // A failing name matches by name alone, whatever the scope and key. Deleting a value that is not
  // there still succeeds and is still journaled.
  util::Error DeleteValue(std::string_view scope, std::string_view key,
                          std::string_view name) override {
    {
      std::lock_guard l(mu_);
      if (failing_.count(std::string(name)))
        return util::Error::New("access denied: " + std::string(name));
      values_.erase(Path(scope, key, name));
    }
    // Added after the lock is released. If the journal throws Crash here, the value has already
    // been erased.
    if (journal_) journal_->Add("reg del " + std::string(scope) + " " + std::string(name));
    return {};
  }
  // A missing value is a success holding an empty optional, not an error. Names set to fail do not
  // affect reads.
  util::Result<std::optional<std::string>> GetString(std::string_view scope, std::string_view key,
                                                     std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = values_.find(Path(scope, key, name));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  util::Error SetString(std::string_view scope, std::string_view key, std::string_view name,
                        std::string_view value) override {
    {
      std::lock_guard l(mu_);
      if (failing_.count(std::string(name)))
        return util::Error::New("access denied: " + std::string(name));
      values_[Path(scope, key, name)] = std::string(value);
    }
    if (journal_) journal_->Add("reg set " + std::string(scope) + " " + std::string(name));
    return {};
  }

  void SetHKLMWritable(bool w) {
    std::lock_guard l(mu_);
    hklm_ = w;
  }
  // Affects both SetString and DeleteValue. A failed write leaves the map and the journal
  // untouched.
  void FailWritesOf(std::string name) {
    std::lock_guard l(mu_);
    failing_.insert(std::move(name));
  }
  // Put and Get are for test setup and checks. They skip the failure set and the journal.
  void Put(std::string_view scope, std::string_view key, std::string_view name,
           std::string_view value) {
    std::lock_guard l(mu_);
    values_[Path(scope, key, name)] = std::string(value);
  }
  std::optional<std::string> Get(std::string_view scope, std::string_view key,
                                 std::string_view name) {
    std::lock_guard l(mu_);
    auto it = values_.find(Path(scope, key, name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> All() {
    std::lock_guard l(mu_);
    return values_;
  }

 private:
  // Any scope other than "HKLM" becomes HKCU: scope "HKCU" or "" with key "K" and name "N" both
  // give HKCU\K\N.
  static std::string Path(std::string_view scope, std::string_view key, std::string_view name) {
    return std::string(scope == "HKLM" ? "HKLM" : "HKCU") + "\\" + std::string(key) + "\\" +
           std::string(name);
  }
  std::mutex mu_;
  bool hklm_ = false;
  std::set<std::string> failing_;
  std::map<std::string, std::string> values_;
  std::shared_ptr<Journal> journal_;
};

// Holds a single connection setting. SetAutoConfigURL and Restore overwrite it, and Query reads it
// back.
class SysProxy : public platform::SystemProxyBackend {
 public:
  explicit SysProxy(std::shared_ptr<Journal> j = nullptr) : journal_(std::move(j)) {}
  util::Result<config::WinINetBackup> Query() override {
    std::lock_guard l(mu_);
    if (failQuery) return util::Error::New("query failed");
    return current_;
  }
  // A missing backup, or one with zero Flags, resets to direct with no URL. Restore(nullopt)
  // leaves {kProxyTypeDirect, ""}.
  util::Error Restore(const std::optional<config::WinINetBackup>& b) override {
    {
      std::lock_guard l(mu_);
      if (failRestore) return util::Error::New("restore failed");
      current_ = (b && b->Flags != 0) ? *b : config::WinINetBackup{platform::kProxyTypeDirect, ""};
    }
    if (journal_) journal_->Add("wininet restore");
    return {};
  }
  // A non-empty URL reads back with the Direct and AutoProxyURL flags and that URL. An empty URL
  // reads back as plain direct.
  util::Error SetAutoConfigURL(const std::string& url) override {
    {
      std::lock_guard l(mu_);
      if (failSet) return util::Error::New("set failed");
      // Wine 8 accepts the URL but keeps none of it: the connection reads
      // back as plain direct.
      if (keepsNoURL)
        current_ = config::WinINetBackup{platform::kProxyTypeDirect, ""};
      else
        current_ = url.empty()
                       ? config::WinINetBackup{platform::kProxyTypeDirect, ""}
                       : config::WinINetBackup{
                             platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyURL, url};
    }
    if (journal_) journal_->Add("wininet set");
    return {};
  }
  config::WinINetBackup Current() {
    std::lock_guard l(mu_);
    return current_;
  }
  // Seeds the setting without a journal line, for the state a test starts from.
  void Put(config::WinINetBackup v) {
    std::lock_guard l(mu_);
    current_ = std::move(v);
  }
  // Atomic so a test can flip them while the Controller works. They are read under mu_ only as a
  // matter of course.
  std::atomic<bool> failQuery{false}, failRestore{false}, failSet{false};
  std::atomic<bool> keepsNoURL{false};

 private:
  std::mutex mu_;
  config::WinINetBackup current_{platform::kProxyTypeDirect, ""};
  std::shared_ptr<Journal> journal_;
};

// A tunnel engine that logs each connect, disconnect and install in calls, and derives its status
// from connected_, tunnelDown_ and port_.
class Engine : public warp::Engine, public warp::PACScriptSetter, public warp::StatusNotifier {
 public:
  // The hook is copied under the lock and run without it, so a blocking hook does not stall
  // GetStatus or SetTunnelDown. A hook error is returned as it is, and connected_ and port_ stay
  // unchanged.
  util::Result<warp::Status> Connect(std::stop_token ctx, int port) override {
    std::function<util::Error(std::stop_token)> hook;
    {
      std::lock_guard l(mu_);
      calls.push_back("connect " + std::to_string(port));
      hook = onConnect;
    }
    if (hook)
      if (util::Error err = hook(ctx)) return err;
    std::lock_guard l(mu_);
    // Checked only after the hook, so a stopped hook's error takes precedence over connectErr.
    if (connectErr) return connectErr;
    connected_ = true;
    port_ = port;
    return statusLocked();
  }
  // The fixed install details are filled in only while installed is true. A successful Install()
  // sets it.
  util::Result<warp::InstallInfo> Detect(std::stop_token) override {
    std::lock_guard l(mu_);
    if (detectErr) return detectErr;
    warp::InstallInfo i;
    i.Installed = installed;
    if (installed) {
      i.CLIPath = "built-in";
      i.Version = "Built-in WG";
      i.ServiceRunning = true;
    }
    return i;
  }
  util::Error DisableTrayAutostart() override { return {}; }
  // The call is logged even when disconnectErr fails it. On failure connected_ stays true.
  // tunnelDown_ is never cleared here.
  util::Error Disconnect(std::stop_token) override {
    std::lock_guard l(mu_);
    calls.push_back("disconnect");
    if (disconnectErr) return disconnectErr;
    connected_ = false;
    return {};
  }
  util::Result<warp::Settings> EnsureProxyMode(std::stop_token, int port) override {
    return warp::Settings{"WarpProxy", port, ""};
  }
  util::Result<warp::Settings> GetSettings(std::stop_token) override {
    return warp::Settings{"WarpProxy", port_, ""};
  }
  util::Result<warp::Status> GetStatus(std::stop_token) override {
    std::lock_guard l(mu_);
    return statusLocked();
  }
  util::Error Install(std::stop_token, warp::ProgressFunc progress) override {
    {
      std::lock_guard l(mu_);
      calls.push_back("install");
      if (installErr) return installErr;
      installed = true;
    }
    // Reported after the lock is released, so the progress callback may call back into the engine.
    if (progress) progress({"done", 100, "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"});
    return {};
  }
  void SetPACScript(const std::string& script) override {
    std::lock_guard l(mu_);
    pac = script;
  }
  void SetStatusListener(std::function<void()> listener) override {
    std::lock_guard l(mu_);
    listener_ = std::move(listener);
  }
  // The tunnel lost (or found again) while connected, told as the engine
  // tells it: after the change, without its lock.
  void SetTunnelDown(bool down) {
    std::function<void()> listener;
    {
      std::lock_guard l(mu_);
      tunnelDown_ = down;
      listener = listener_;
    }
    if (listener) listener();
  }
  bool HasStatusListener() {
    std::lock_guard l(mu_);
    return bool(listener_);
  }

  bool Connected() {
    std::lock_guard l(mu_);
    return connected_;
  }
  std::string PAC() {
    std::lock_guard l(mu_);
    return pac;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls;
  }

  // Set before use (or under the fake's own discipline).
  bool installed = true;
  util::Error detectErr, installErr, connectErr, disconnectErr;
  std::function<util::Error(std::stop_token)> onConnect;

 private:
  // The caller must hold mu_. With connected_ and tunnelDown_ both true, Connected is false and
  // State is "Reconnecting". A port_ of zero, meaning Connect never succeeded, reports 40000.
  // RawStatus is filled only while Connected.
  warp::Status statusLocked() {
    warp::Status s;
    s.Connected = connected_ && !tunnelDown_;
    s.State = !connected_ ? "Disconnected" : tunnelDown_ ? "Reconnecting" : "Connected";
    s.Mode = "WarpProxy";
    s.ProxyPort = port_ ? port_ : 40000;
    if (s.Connected) s.RawStatus = "Built-in WireGuard -> 162.159.192.1:2408";
    return s;
  }
  std::mutex mu_;
  bool connected_ = false;
  bool tunnelDown_ = false;
  std::function<void()> listener_;
  int port_ = 0;
  std::string pac;
  std::vector<std::string> calls;
};

// A default route that tests move with Set(). It counts how often it is captured and checked, and
// it judges a change with a fixed rule in Evaluate.
class Route : public RouteSource {
 public:
  util::Result<safety::RouteSnapshot> CaptureDefaultRoute() override {
    std::lock_guard l(mu_);
    ++captures_;
    if (failCapture) return util::Error::New("GetBestRoute failed with error code 1232");
    return current_;
  }
  safety::GuardStatus Evaluate(const safety::RouteSnapshot& b,
                               const safety::RouteSnapshot& c) override {
    safety::GuardStatus g;
    g.Baseline = b;
    g.Current = c;
    if (c.IsTunnel) {
      g.Reason = "tuyến qua tunnel " + c.InterfaceName;
    } else if (b.NextHop != c.NextHop || b.InterfaceIndex != c.InterfaceIndex) {
      g.Reason = "gateway đổi " + b.NextHop + " -> " + c.NextHop;
    } else {
      g.Safe = true;
      g.Reason = "tuyến không đổi";
    }
    return g;
  }
  // Counted even when failCheck fails it. The current route is copied under the lock, and Evaluate
  // runs on the copy.
  util::Result<safety::GuardStatus> CheckAgainstBaseline(const safety::RouteSnapshot& b) override {
    safety::RouteSnapshot c;
    {
      std::lock_guard l(mu_);
      ++checks_;
      if (failCheck) return util::Error::New("check failed");
      c = current_;
    }
    auto g = Evaluate(b, c);
    g.CheckedAt = "12:00:00";
    return g;
  }
  void Set(safety::RouteSnapshot r) {
    std::lock_guard l(mu_);
    current_ = std::move(r);
  }
  int Checks() {
    std::lock_guard l(mu_);
    return checks_;
  }
  std::atomic<bool> failCapture{false}, failCheck{false};

  // The test's usual wired route. Only the next-hop text varies between calls.
  static safety::RouteSnapshot Ethernet(std::string gw = "192.168.1.1") {
    return {7, "Ethernet", std::move(gw), 25, false};
  }

 private:
  std::mutex mu_;
  safety::RouteSnapshot current_ = Ethernet();
  int captures_ = 0, checks_ = 0;
};

class Browsers : public BrowserFinder {
 public:
  // An unknown kind gives an empty path and false.
  std::pair<std::string, bool> FindBrowserExe(const browser::BrowserKind& kind) override {
    std::lock_guard l(mu_);
    auto it = paths.find(kind);
    if (it == paths.end()) return {"", false};
    return {it->second, true};
  }
  // Replaces the whole table, so the default "edge" entry goes too unless it is passed again.
  void Set(std::map<std::string, std::string> p) {
    std::lock_guard l(mu_);
    paths = std::move(p);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> paths{
      {"edge", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"}};
};

class Diag : public Diagnostics {
 public:
  // The timeout is ignored. A port counts as open only after Open(port).
  bool IsLocalPortOpen(int port, std::chrono::milliseconds) override {
    std::lock_guard l(mu_);
    return openPorts.count(port) > 0;
  }
  // The hook gets the deadline's token before the lock is taken, so a blocking hook can be cut
  // short by the deadline. The report is still recorded and returned afterwards. Proxy is filled
  // only when withProxy is true, and its success comes from proxyOK.
  diagnostics::Report RunFullReport(const runtime::Deadline& limit, runtime::BlockingPool&,
                                    int port, bool withProxy) override {
    if (onReport) onReport(limit.Token());
    std::lock_guard l(mu_);
    reports.push_back({port, withProxy});
    diagnostics::Report r;
    r.CheckedAt = "12:00:00";
    r.Direct = {true, "203.0.113.7", "off", "HAN", "VN", 12, ""};
    if (withProxy) {
      if (proxyOK)
        r.Proxy = {true, "104.28.1.2", "on", "SIN", "SG", 34, ""};
      else
        r.Proxy = {false, "", "", "", "", 5, "proxy trace failed"};
    }
    r.PortOpen = openPorts.count(port) > 0;
    return r;
  }
  void Open(int port, bool open = true) {
    std::lock_guard l(mu_);
    if (open)
      openPorts.insert(port);
    else
      openPorts.erase(port);
  }
  std::vector<std::pair<int, bool>> Reports() {
    std::lock_guard l(mu_);
    return reports;
  }
  std::atomic<bool> proxyOK{true};
  // Runs at the start of every report (set before use).
  std::function<void(std::stop_token)> onReport;

 private:
  std::mutex mu_;
  std::set<int> openPorts;
  std::vector<std::pair<int, bool>> reports;
};

class Tray : public SystemTray {
 public:
  void SetTooltip(const std::string& t) override {
    std::lock_guard l(mu_);
    tooltip = t;
  }
  void Close() override { closed++; }
  std::string Tooltip() {
    std::lock_guard l(mu_);
    return tooltip;
  }
  // Close() only increments this, so tests can check it ran exactly once.
  std::atomic<int> closed{0};
  // Set by TrayMaker from the Controller's callbacks, so a test can invoke tray menu actions
  // through it.
  TrayCallbacks cb;

 private:
  std::mutex mu_;
  std::string tooltip;
};

class TrayMaker : public TrayFactory {
 public:
  // Each successful call replaces tray with a new Tray that starts with the given tooltip. With
  // fail set, it returns an error and keeps the previous tray.
  util::Result<std::shared_ptr<SystemTray>> StartSystemTray(const std::string& tooltip,
                                                            TrayCallbacks cb) override {
    if (fail) return util::Error::New("no notification area");
    tray = std::make_shared<Tray>();
    tray->SetTooltip(tooltip);
    tray->cb = std::move(cb);
    return std::shared_ptr<SystemTray>(tray);
  }
  bool fail = false;
  std::shared_ptr<Tray> tray;
};

class Shell : public DesktopShell {
 public:
  // The HostContext and the payload are dropped. Only the event name is recorded.
  void EmitEvent(const HostContext&, const std::string& name, const util::Json&) override {
    add("emit " + name);
  }
  void Hide(const HostContext&) override { add("hide"); }
  void Show(const HostContext&) override { add("show"); }
  void Unminimise(const HostContext&) override { add("unminimise"); }
  void SetDarkTheme(const HostContext&) override { add("dark"); }
  void SetLightTheme(const HostContext&) override { add("light"); }
  void SetBackgroundColour(const HostContext&, int r, int g, int b, int a) override {
    add("bg " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + "," +
        std::to_string(a));
  }
  void Quit(const HostContext&) override { add("quit"); }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls;
  }
  // Calls other than event emission.
  std::vector<std::string> WindowCalls() {
    // rfind from position 0 is a prefix test, so entries that start with "emit " are left out.
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.rfind("emit ", 0) != 0) out.push_back(c);
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu_);
    calls.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls;
};

class Process : public ProcessFacts {
 public:
  // The version string and executable path are fixed. The elevation answer comes from the elevated
  // flag.
  bool IsElevated() override { return elevated; }
  std::string WindowsVersionString() override { return "Windows 10.0.22631"; }
  std::filesystem::path ExecutablePath() override { return exe; }
  // The two fields are separate atomics: a reader sees each one set, not both set together.
  void NotifyGroupPolicyChanged(bool machine) override {
    notifies++;
    lastMachine = machine;
  }
  std::atomic<bool> elevated{false};
  std::filesystem::path exe = "/opt/dovrelinth/dovrelinth";
  std::atomic<int> notifies{0};
  std::atomic<bool> lastMachine{false};
};

class Updates : public UpdateService {
 public:
  std::string EffectiveManifestURL() override {
    return "https://updates.example/downloads/dovrelinth-latest.json";
  }
  // checks counts every call, including failed ones. A hook error yields a status that carries the
  // error text and no LatestVersion. Otherwise, with available false, LatestVersion equals the
  // current version.
  std::pair<updater::Status, util::Error> Check(std::stop_token ctx, const std::string& current,
                                                const std::string& url) override {
    checks++;
    if (onCheck)
      if (util::Error err = onCheck(ctx)) {
        updater::Status s;
        s.CurrentVersion = current;
        s.ManifestURL = url;
        s.Error = err.Message();
        return {s, err};
      }
    updater::Status s;
    s.CurrentVersion = current;
    s.LatestVersion = available ? "1.4.0" : current;
    s.Available = available;
    s.Message = available ? "Có bản mới" : "Bạn đang dùng bản mới nhất";
    s.ManifestURL = url;
    s.CheckedAt = "12:00:00";
    return {s, {}};
  }
  // The path is recorded before the hook runs, so it shows up in cleaned even when the hook
  // blocks.
  void CleanupOldBinary(std::stop_token stop, const std::filesystem::path& p) override {
    {
      std::lock_guard l(mu_);
      cleaned.push_back(p);
    }
    if (onCleanup) onCleanup(stop);
  }
  std::atomic<int> checks{0};
  std::atomic<bool> available{false};
  // Runs at the start of every check; an error fails it (set before use).
  std::function<util::Error(std::stop_token)> onCheck;
  // Runs in every clean-up, as long as the clean-up would retry (set before use).
  std::function<void(std::stop_token)> onCleanup;
  std::mutex mu_;
  std::vector<std::filesystem::path> cleaned;
};

// Collects the events sent to a sink.
class Events {
 public:
  // Makes the object callable as an event sink. Each event wakes any WaitFor so it can test its
  // predicate again.
  void operator()(const std::string& name, const util::Json& payload) {
    std::lock_guard l(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, util::Json>> All() {
    std::lock_guard l(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }
  // Works on a copy from All(), so events that arrive while it filters are not seen.
  std::vector<util::Json> Named(const std::string& name) {
    std::vector<util::Json> out;
    for (auto& [n, p] : All())
      if (n == name) out.push_back(p);
    return out;
  }
  // Waits (generously) until pred holds for the events so far.
  bool WaitFor(
      const std::function<bool(const std::vector<std::pair<std::string, util::Json>>&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(events_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, util::Json>> events_;
};

}  // namespace dovrelinth::app::fakes
