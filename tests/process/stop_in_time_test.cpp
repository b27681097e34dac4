// Asked to stop, the program ends normally (exit code 0) within the web
// server's 3-second deadline after the Controller's shutdown, whatever was
// still in flight: an update check or an install on an update server that
// stopped answering.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "program_runner.h"
#include "test_server.h"

namespace dovrelinth::testsupport {
namespace {

// A server on loopback that accepts connections and never answers, not
// even the TLS handshake. The first dropFirst connections are closed at once
// instead.
class SilentServer {
 public:
  explicit SilentServer(int dropFirst = 0) : dropFirst_(dropFirst) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (accepted_ < dropFirst_)
          ::close(c);
        else
          held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (accepted_ < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int dropFirst_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The server's 3 seconds, the 150 ms before the shutdown route acts, and
// room for a loaded machine; the stalls below would hold the program for
// 12 s (a check) and 4 minutes (an install) if it waited for them.
constexpr auto kStopBound = std::chrono::seconds(8);

TEST(StopInTimeTest, EndsInTimeWhateverIsInFlight) {
  const std::string why = e2e::EnterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;

  struct Case {
    const char* name;
    bool install;  // false: the update check itself stalls
    bool signal;   // false: the shutdown route
  };
  for (const Case c : {Case{"check", false, false}, Case{"install", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The silent check of the start-up fails at once; the page's own check
    // then stalls.
    SilentServer silent(c.install ? 0 : 1);
    TestCA ca(tmp.path());
    ScriptedServer manifest(tmp.path(), util::Json::object(), &ca);
    manifest.SetRoutes({{"/latest.json",
                         {{"body", util::Json{{"version", "9.9.9"},
                                              {"url", silent.URL("/dovrelinth-9.9.9")},
                                              {"sha256", std::string(64, 'a')},
                                              {"notes", ""}}
                                       .dump()}}}});
    const std::string updateURL =
        c.install ? manifest.url("/latest.json") : silent.URL("/latest.json");
    ProgramRunner p(
        {.exe = DV_PROGRAM,
         .root = tmp.path() / "sandbox",
         .env = {{"DOVRELINTH_UPDATE_URL", updateURL}, {"SSL_CERT_FILE", ca.ca().string()}}});
    const std::string url = p.WaitBaseURL();
    ASSERT_FALSE(url.empty()) << p.Stderr();
    WebClient ui(url);
    ASSERT_FALSE(ui.Token().empty());

    // In flight: the install or the update check the page started.
    std::jthread page;
    if (c.install) {
      const HttpReply check = ui.Post("/api/update/check");
      ASSERT_EQ(check.status, 200) << check.body << check.error;
      ASSERT_EQ(check.json.value()["update"]["available"], true) << check.body;
      page = std::jthread([&ui] { ui.Post("/api/update/apply"); });
      ASSERT_TRUE(silent.WaitAccepted(1, 30s));
    } else {
      ASSERT_TRUE(silent.WaitAccepted(1, 30s));
      for (int i = 0; i < 600; ++i) {
        const HttpReply snap = ui.Get("/api/snapshot");
        if (snap.json && (*snap.json)["update"]["checking"] == false) break;
        std::this_thread::sleep_for(50ms);
      }
      page = std::jthread([&ui] { ui.Post("/api/update/check"); });
      ASSERT_TRUE(silent.WaitAccepted(2, 30s));
    }

    const auto asked = std::chrono::steady_clock::now();
    if (c.signal) {
      p.Signal(SIGTERM);
    } else {
      EXPECT_EQ(ui.Post("/api/shutdown").body, "{\"ok\":true}\n");
    }
    const auto code = p.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound));
    EXPECT_TRUE(code.has_value()) << "still running " << kStopBound.count() << " s after the stop";
    // A stop that was asked for is a normal end, whatever it cut short.
    if (code) {
      EXPECT_EQ(*code, 0) << p.Stderr();
    }
    RecordProperty(std::string(c.name) + "_stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked)
                                        .count()));
    if (!code) {
      p.Signal(SIGKILL);
      p.WaitExit();
    }
  }
}

}  // namespace
}  // namespace dovrelinth::testsupport
