/*
 * Exercises the web launcher: the browser arguments for the app window, the whole life of Run
 * against a FakeHost, and the choice of browser in openWebUIWindowWith through injected
 * dependencies. FakeHost records each startup, window open and shutdown as a string under its
 * mutex, so tests compare the sequence after Run returns; its Shutdown also notes whether the
 * server port still accepts connections. Run is ended by the host's quit hook, by SIGTERM, or by
 * the server's deadline when a request is still blocked in a Stall.
 */
#include "webui/launcher.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/runtime.h"
#include "test_env.h"

using namespace dovrelinth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using util::Json;

namespace {

// True when a TCP connection to the port succeeds.
bool PortOpen(int port) {
  return proxy::testing::Client::Connect("127.0.0.1:" + std::to_string(port)) != nullptr;
}

// An operation that does not end until the test lets it (an install on a
// server that stopped answering, which nothing cancels). Shared, so that
// it never touches the host once let go.
struct Stall {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Marks itself entered, wakes WaitEntered, then blocks until some thread sets released.
  void Wait() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  bool WaitEntered(std::chrono::milliseconds d) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return entered; });
  }
  // Waits at most d for a release, then releases anyway, so a test whose blocked call is never let
  // go still ends.
  void ReleaseAfter(std::chrono::milliseconds d) {
    std::unique_lock l(m);
    cv.wait_for(l, d, [&] { return released; });
    released = true;
    cv.notify_all();
  }
  void Release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  bool Released() {
    std::lock_guard l(m);
    return released;
  }
};

class FakeHost : public webui::WebHost {
 public:
  Json GetSnapshot() override { return Json::object(); }
  std::string GetLogsText() override { return ""; }
  webui::OpResult InstallWarp() override { return {}; }
  webui::OpResult Enable() override { return {}; }
  webui::OpResult Disable() override { return {}; }
  webui::OpResult ResetRecovery() override { return {}; }
  webui::OpResult RunDiagnostics() override { return {}; }
  webui::OpResult UpdateSettings(const Json&) override { return {}; }
  util::Error OpenBrowser(const std::string&, bool) override { return {}; }
  util::Error OpenOrvantix() override { return {}; }
  webui::OpResult CheckForUpdate() override { return {}; }
  // The Stall is copied under mu and waited on outside it, so other host calls and the test's
  // reads of events go on while the update is held.
  webui::OpResult ApplyUpdate() override {
    std::shared_ptr<Stall> s;
    {
      std::lock_guard lk(mu);
      s = stall;
    }
    if (s) s->Wait();
    return {};
  }
  util::Error OpenUpdatePage() override { return {}; }
  void SetEventSink(std::function<void(const std::string&, const Json&)>) override {}
  void SetWebQuit(std::function<void()> q) override {
    std::lock_guard lk(mu);
    quit = std::move(q);
  }
  void SetWebOpen(std::function<void()> o) override {
    std::lock_guard lk(mu);
    open = std::move(o);
  }
  void StartupWebMode(std::stop_token, const std::string& url) override {
    Record("startup " + url);
  }
  void Shutdown(std::stop_token) override {
    // The server must still be there for clean-up on exit.
    Record(std::string("shutdown server-up=") + (PortOpen(port) ? "1" : "0"));
  }
  void Record(const std::string& s) {
    std::lock_guard lk(mu);
    events.push_back(s);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  std::vector<std::string> events;
  std::function<void()> quit, open;
  // Atomic because onURL writes it on Run's thread while Shutdown and the test's own threads read
  // it.
  std::atomic<int> port{0};
  // While null, ApplyUpdate returns at once.
  std::shared_ptr<Stall> stall;
};

// The smallest tree Run accepts; an empty one fails, as ServerFailureComesBackBeforeAnythingStarts
// shows.
webui::FileTree Files() { return {{"frontend/dist/index.html", "<head>\n  </head>"}}; }

}  // namespace

// The URL gains ?app=1 and the profile goes into --user-data-dir; asking for no GPU appends
// --disable-gpu as a seventh argument.
TEST(AppWindow, ArgumentsInOrder) {
  EXPECT_EQ(webui::AppWindowArgs("http://127.0.0.1:5/", "/d/webui-app-profile", false),
            (std::vector<std::string>{"--app=http://127.0.0.1:5/?app=1", "--window-size=436,690",
                                      "--user-data-dir=/d/webui-app-profile", "--no-first-run",
                                      "--no-default-browser-check", "--disable-extensions"}));
  auto gpu = webui::AppWindowArgs("http://127.0.0.1:5/", "/p", true);
  ASSERT_EQ(gpu.size(), 7u);
  EXPECT_EQ(gpu.back(), "--disable-gpu");
}

TEST(RunWebMode, QuitHookEndsRunAfterControllerShutdown) {
  FakeHost host;
  std::string base;
  webui::RunOptions opts;
  opts.onURL = [&](const std::string& u) {
    base = u;
    host.port = std::stoi(u.substr(u.rfind(':') + 1));
  };
  opts.openWindowFn = [&](const std::string& u) {
    host.Record("open " + u);
    return std::pair<std::string, util::Error>{"fake", {}};
  };
  std::thread quitter([&] {
    // Polls every 25ms for up to 10s until the quit hook is set and both startup and open are
    // recorded, so quit comes only after the window was opened.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(host.mu);
        if (host.quit && host.events.size() >= 2) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    std::function<void()> q;
    {
      std::lock_guard lk(host.mu);
      q = host.quit;
    }
    q();
    q();  // a second quit while stopping changes nothing
  });
  util::Error err = webui::Run(host, Files(), opts);
  quitter.join();
  EXPECT_FALSE(err) << err;
  auto ev = host.Events();
  // Exactly three events: startup, the window, and shutdown while the server still listened; after
  // Run the port is closed.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], "startup " + base);
  EXPECT_EQ(ev[1], "open " + base);
  EXPECT_EQ(ev[2], "shutdown server-up=1");
  EXPECT_FALSE(PortOpen(host.port));
  // The tray's show entry opens one more window.
  ASSERT_TRUE(host.open);
}

TEST(RunWebMode, TerminationSignalEndsRun) {
  FakeHost host;
  webui::RunOptions opts;
  // With openWindow off, the open hook is never called and no open event appears.
  opts.openWindow = false;
  opts.openWindowFn = [&](const std::string&) {
    host.Record("open");
    return std::pair<std::string, util::Error>{"fake", {}};
  };
  opts.onURL = [&](const std::string& u) {
    host.port = std::stoi(u.substr(u.rfind(':') + 1));
    std::raise(SIGTERM);  // asked for during start-up: not lost
  };
  util::Error err = webui::Run(host, Files(), opts);
  EXPECT_FALSE(err) << err;
  auto ev = host.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[0], ::testing::StartsWith("startup http://127.0.0.1:"));
  EXPECT_EQ(ev[1], "shutdown server-up=1");
}

// The page's session token, from its meta tag.
std::string PageToken(int port) {
  auto c = proxy::testing::Client::Connect("127.0.0.1:" + std::to_string(port));
  if (!c) return "";
  c->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string page = c->ReadToEnd(20s);
  const std::string mark = "content=\"";
  const auto at = page.find(mark);
  // Takes the 32 characters after the first content=" in the page; empty when nothing connects or
  // the mark is missing.
  return at == std::string::npos ? "" : page.substr(at + mark.size(), 32);
}

TEST(RunWebMode, EndsInTimeWhateverIsInFlight) {
  FakeHost host;
  host.stall = std::make_shared<Stall>();
  std::shared_ptr<Stall> stall = host.stall;
  // Outlives the install, which ends on its blocking pool after Run.
  runtime::Runtime rt;
  webui::RunOptions opts;
  opts.runtime = &rt;
  opts.openWindow = false;
  opts.onURL = [&](const std::string& u) { host.port = std::stoi(u.substr(u.rfind(':') + 1)); };
  // The watchdog lets the update go after 60s at most, so the user thread and the blocking pool
  // finish even if the test fails early.
  std::thread watchdog([stall] { stall->ReleaseAfter(60s); });
  std::thread user([&] {
    while (host.Events().empty()) std::this_thread::sleep_for(10ms);  // started
    auto c = proxy::testing::Client::Connect("127.0.0.1:" + std::to_string(host.port));
    ASSERT_TRUE(c);
    // The request carries the token read from the page; the thread then waits until ApplyUpdate is
    // entered before it quits.
    c->Send("POST /api/update/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dovrelinth-Token: " +
            PageToken(host.port) + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(stall->WaitEntered(20s));
    std::function<void()> q;
    {
      std::lock_guard lk(host.mu);
      q = host.quit;
    }
    q();
    // Reads until the server closes this connection.
    c->ReadToEnd(60s);
  });
  const util::Error err = webui::Run(host, Files(), opts);
  // Run came back while the install still ran: the server's 3-second
  // deadline ran out, and that is what Run reports.
  EXPECT_FALSE(stall->Released());
  EXPECT_TRUE(err.Is(util::kDeadlineExceeded)) << err;
  auto ev = host.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], "shutdown server-up=1");
  // Release also satisfies the watchdog's wait predicate, so its join returns without the full
  // 60s.
  stall->Release();
  watchdog.join();
  user.join();
}

TEST(RunWebMode, ServerFailureComesBackBeforeAnythingStarts) {
  FakeHost host;
  // An empty FileTree makes Run fail before StartupWebMode, so no events are recorded.
  util::Error err = webui::Run(host, webui::FileTree{}, {});
  EXPECT_THAT(err.Message(), ::testing::StartsWith("không đọc được tài nguyên frontend/dist: "));
  EXPECT_TRUE(host.Events().empty());
}

class OpenWindowTest : public ::testing::Test {
 protected:
  // find gives the path from installed or an empty string; start records each launch and fails for
  // paths in failing; openLocalURL records the URL and always fails with "no opener"; infoBox
  // records "title|text".
  void SetUp() override {
    deps.find = [this](const std::string& kind) {
      // count is checked before operator[], so an unknown kind is never inserted into installed.
      return installed.count(kind) ? installed[kind] : "";
    };
    deps.start = [this](const std::string& exe,
                        const std::vector<std::string>& args) -> util::Error {
      started.emplace_back(exe, args);
      if (failing.count(exe)) return util::Error::New("exec format error");
      return {};
    };
    deps.openLocalURL = [this](const std::string& u) {
      opened.push_back(u);
      return util::Error::New("no opener");
    };
    deps.infoBox = [this](const std::string& t, const std::string& text) {
      boxes.push_back(t + "|" + text);
    };
  }
  testsupport::TempDir dir;
  webui::AppWindowDeps deps;
  std::map<std::string, std::string> installed;
  std::set<std::string> failing;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  std::vector<std::string> opened, boxes;
};

TEST_F(OpenWindowTest, EdgeFirstThenChromeThenTheDefaultBrowser) {
  deps.dataDir = dir.path() / "data";
  const fs::path profile = dir.path() / "data" / "webui-app-profile";
  installed = {{"edge", "/x/msedge"}, {"chrome", "/x/chrome"}};
  // Edge is found first and starts, so only one launch happens; its profile sits under dataDir as
  // webui-app-profile and is created.
  auto [exe, err] = webui::openWebUIWindowWith("http://127.0.0.1:9/", deps);
  EXPECT_FALSE(err);
  EXPECT_EQ(exe, "/x/msedge");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second,
            webui::AppWindowArgs("http://127.0.0.1:9/", profile.string(), false));
  EXPECT_TRUE(fs::is_directory(profile));

  // Edge fails to start: Chrome gets the same arguments.
  started.clear();
  failing = {"/x/msedge"};
  deps.disableGPU = true;
  // Chrome is tried after Edge fails and gets identical arguments, now ending in --disable-gpu; a
  // successful launch shows no box.
  auto [exe2, err2] = webui::openWebUIWindowWith("http://127.0.0.1:9/", deps);
  EXPECT_EQ(exe2, "/x/chrome");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].second.back(), "--disable-gpu");
  EXPECT_EQ(started[0].second, started[1].second);
  EXPECT_TRUE(boxes.empty());

  // Neither: the plain address in the default browser and an information box.
  installed.clear();
  // With no browser found, the plain URL goes to the default opener, its error is returned, and
  // one information box is shown.
  auto [exe3, err3] = webui::openWebUIWindowWith("http://127.0.0.1:9/", deps);
  EXPECT_EQ(exe3, "default-browser");
  EXPECT_EQ(err3.Message(), "no opener");
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(
      boxes[0],
      "Orvantix Dovrelinth · 1.1.1.1|Ứng dụng đang chạy giao diện web tại:\nhttp://127.0.0.1:9/\n\n"
      "Máy Windows Server này chưa cài Edge WebView2 Runtime cũng như Microsoft Edge / Google "
      "Chrome "
      "(Internet Explorer 11 không hỗ trợ giao diện hiện đại).\n\nHãy cài Microsoft Edge, Google "
      "Chrome "
      "hoặc WebView2 Runtime rồi mở địa chỉ trên (hoặc bấm icon Orvantix ở góc khay hệ thống).");
}
