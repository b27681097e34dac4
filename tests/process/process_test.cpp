// The real executable as a process: its start-up log, one instance per
// session, stopping on signals, and the last-resort handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "program_runner.h"
#include "test_server.h"

namespace dovrelinth::testsupport {
namespace {

namespace fs = std::filesystem;

const fs::path kLockStem = "Local_Orvantix_1111_App_SingleInstance";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The message of a start-up log line, after checking its time stamp.
std::string Message(const std::string& line) {
  static const std::regex re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) {
    ADD_FAILURE() << "not a start-up log line: " << line;
    return {};
  }
  return m[1].str();
}

// Whether nobody holds the single-instance lock of this sandbox.
bool LockFree(const fs::path& root) {
  const fs::path lock = root / "run" / (kLockStem.string() + ".lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's start-up reaches for public addresses (diagnostics);
    // here it finds only a loopback interface.
    const std::string why = e2e::EnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  ProgramRunner::Options Opts(std::vector<std::string> args = {"--no-window"}) {
    return {.exe = DV_PROGRAM, .root = tmp_.path(), .args = std::move(args)};
  }

  TempDir tmp_;
};

TEST_F(ProcessTest, StartupLogOpensWithTheStartLines) {
  struct Case {
    std::vector<std::string> args;
    std::string ssh;  // SSH_CONNECTION
    const char* forceWeb;
    const char* rdp;
  };
  const Case cases[] = {
      {{"--no-window"}, "", "false", "false"},
      {{" --WEB ", "--no-window"}, "", "true", "false"},
      {{"--no-window", "--Web"}, "10.0.0.1 5000 10.0.0.2 22", "true", "true"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path data = ProgramRunner::DataDirFor(tmp.path());
    fs::create_directories(data);
    std::ofstream(data / "startup.log") << "a line from an earlier run\n";

    auto opts = Opts(c.args);
    opts.root = tmp.path();
    opts.env = {{"SSH_CONNECTION", c.ssh}};
    ProgramRunner p(opts);
    const std::string url = p.WaitBaseURL();
    ASSERT_FALSE(url.empty()) << p.Stderr();
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/)"))) << url;

    // The address reaches standard output just before the log.
    auto lines = Lines(p.StartupLog());
    for (int i = 0; i < 1500 && lines.size() < 4; ++i) {
      std::this_thread::sleep_for(20ms);
      lines = Lines(p.StartupLog());
    }
    ASSERT_GE(lines.size(), 4u) << p.StartupLog();
    std::string argList = "[" + std::string(DV_PROGRAM);
    for (const auto& a : c.args) argList += " " + a;
    argList += "]";
    const std::regex start(
        "Start v" +
        std::regex_replace(std::string(DOVRELINTH_VERSION), std::regex(R"(\.)"), R"(\.)") +
        R"( \| OS=[^|]+ \| Elevated=)" + (::geteuid() == 0 ? "true" : "false") + R"( \| RDP=)" +
        c.rdp + R"( \| Args=(.*))");
    std::smatch m;
    const std::string first = Message(lines[0]);
    ASSERT_TRUE(std::regex_match(first, m, start)) << first;
    EXPECT_EQ(m[1].str(), argList);
    EXPECT_EQ(Message(lines[1]),
              std::string("WebView2 probe: ok=false ver=\"\" legacyClientsKey=\"\" "
                          "forceWeb=") +
                  c.forceWeb);
    EXPECT_EQ(Message(lines[2]),
              "Launching Web UI fallback mode (standalone --app window + System Tray)");
    EXPECT_EQ(Message(lines[3]), "Web UI listening at " + url);
    EXPECT_EQ(p.StartupLog().find("earlier run"), std::string::npos);

    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
  }
}

TEST_F(ProcessTest, SecondStartAsksTheFirstToShowItselfAndExits) {
  // The first start opens its window (a stand-in records it); the second
  // one's request to show makes it open another.
  ProgramRunner first(Opts({}));
  const std::string url = first.WaitBaseURL();
  ASSERT_FALSE(url.empty()) << first.Stderr();
  auto windows = [&] {
    int n = 0;
    for (const auto& l : first.Opened())
      if (l.rfind("microsoft-edge --app=" + url + "?app=1 ", 0) == 0) ++n;
    return n;
  };
  auto waitWindows = [&](int want) {
    for (int i = 0; i < 1500 && windows() < want; ++i) std::this_thread::sleep_for(20ms);
    return windows();
  };
  ASSERT_EQ(waitWindows(1), 1) << ::testing::PrintToString(first.Opened());

  ProgramRunner second(Opts({"--no-window"}));
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.WaitBaseURL(0, 1s), "");

  // The log was emptied by the second start and holds its two lines only.
  const auto lines = Lines(first.StartupLog());
  ASSERT_EQ(lines.size(), 2u) << first.StartupLog();
  EXPECT_EQ(Message(lines[0]).rfind("Start v", 0), 0u) << lines[0];
  EXPECT_EQ(Message(lines[1]), "Existing instance detected — notifying and exiting");

  EXPECT_EQ(waitWindows(2), 2) << ::testing::PrintToString(first.Opened());
  EXPECT_FALSE(first.WaitExit(0ms).has_value());
  WebClient ui(url);
  EXPECT_EQ(ui.Get("/api/snapshot").status, 200);
  EXPECT_EQ(ui.Post("/api/shutdown").body, "{\"ok\":true}\n");
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST_F(ProcessTest, StopsCleanlyOnInterruptAndTermination) {
  const fs::path sock = tmp_.path() / "run" / (kLockStem.string() + ".sock");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ProgramRunner p(Opts());
    const std::string url = p.WaitBaseURL();
    ASSERT_FALSE(url.empty()) << p.Stderr();
    EXPECT_FALSE(LockFree(tmp_.path()));
    EXPECT_TRUE(fs::exists(sock));
    WebClient ui(url);
    auto events = ui.Subscribe();
    ASSERT_TRUE(events->WaitConnected());

    p.Signal(sig);
    EXPECT_EQ(p.WaitExit(), 0);
    // The event stream was closed, the lock released and its socket removed.
    while (events->Next(30s)) {
    }
    EXPECT_TRUE(LockFree(tmp_.path()));
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_EQ(p.StartupLog().find("PANIC"), std::string::npos);
  }
  // A start after that takes the lock again and serves.
  ProgramRunner again(Opts());
  EXPECT_FALSE(again.WaitBaseURL().empty()) << again.StartupLog();
}

TEST_F(ProcessTest, KeepsServingWhenNobodyReadsItsOutput) {
  // As after the terminal that started it was closed: writing the address
  // to standard output fails, and the program goes on.
  auto opts = Opts();
  opts.outputClosed = true;
  ProgramRunner p(opts);
  const std::string marker = "Web UI listening at ";
  std::string url;
  for (int i = 0; i < 600 && url.empty(); ++i) {
    const std::string log = p.StartupLog();
    if (const auto at = log.find(marker); at != std::string::npos) {
      const auto end = log.find('\n', at);
      if (end != std::string::npos) url = log.substr(at + marker.size(), end - at - marker.size());
    }
    if (url.empty()) {
      if (p.WaitExit(100ms)) break;
    }
  }
  ASSERT_FALSE(url.empty()) << "exit " << p.WaitExit(0ms).value_or(-1) << "\n" << p.StartupLog();
  WebClient ui(url);
  EXPECT_EQ(ui.Get("/api/snapshot").status, 200);
  EXPECT_FALSE(p.WaitExit(0ms).has_value());
  EXPECT_EQ(ui.Post("/api/shutdown").body, "{\"ok\":true}\n");
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST_F(ProcessTest, FailureOnTheEntryThreadLeavesAPanicInTheLog) {
  // A stack size no system can reserve makes the first thread the entry
  // starts (the single-instance listener) fail with an exception there.
  const std::vector<std::pair<int, std::uint64_t>> noThreads = {
      {RLIMIT_STACK, std::uint64_t{1} << 40}};
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window);
    TempDir tmp;
    auto opts = Opts(window ? std::vector<std::string>{} : std::vector<std::string>{"--no-window"});
    opts.root = tmp.path();
    opts.limits = noThreads;
    ProgramRunner p(opts);
    EXPECT_EQ(p.WaitExit(), 1) << p.Stderr();
    EXPECT_EQ(p.WaitBaseURL(0, 1s), "");

    const std::string log = p.StartupLog();
    const auto lines = Lines(log);
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(Message(lines[0]).rfind("Start v", 0), 0u) << lines[0];
    const std::string panic = Message(lines[1]);
    ASSERT_EQ(panic.rfind("PANIC: ", 0), 0u) << log;
    const std::string what = panic.substr(7);
    EXPECT_FALSE(what.empty());
    // The call stack follows, one frame a line (its own last line feed
    // leaves one empty line at the end).
    std::size_t frames = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].empty())
        ++frames;
      else
        EXPECT_EQ(i + 1, lines.size()) << log;
    }
    EXPECT_GE(frames, 1u) << log;

    const std::string box =
        "Orvantix Dovrelinth · Lỗi khởi động: Ứng dụng gặp lỗi khi khởi động:\n" + what +
        "\n\nXem chi tiết tại:\n" +
        (ProgramRunner::DataDirFor(tmp.path()) / "startup.log").string() + "\n";
    if (window) {
      EXPECT_NE(p.Stderr().find(box), std::string::npos) << p.Stderr();
    } else {
      EXPECT_EQ(p.Stderr().find("Lỗi khởi động"), std::string::npos) << p.Stderr();
    }
  }
}

}  // namespace
}  // namespace dovrelinth::testsupport
