#pragma once
// Runs the real dovrelinth executable for process-level tests and talks to
// its web UI the way the page does.
//
// Every run lives in a sandbox folder ("root") that the test owns:
//   root/home      HOME
//   root/appdata   LOCALAPPDATA; the data folder is DataDirFor(root)
//   root/run       XDG_RUNTIME_DIR, so the single-instance lock is the sandbox's own
//   root/bin       put first on PATH: stand-ins for microsoft-edge, google-chrome,
//                  chromium, xdg-open and zenity that append one line
//                  "<name> <args...>" to root/opened.log and exit 0, so that
//                  no real browser window or dialog ever opens
// DISPLAY, WAYLAND_DISPLAY, the proxy variables and SSL_CERT_FILE/SSL_CERT_DIR
// are removed from the inherited environment, and DOVRELINTH_UPDATE_URL points
// at a closed loopback port, unless Options::env sets them. Two runners on the
// same root are two starts on the same machine and session (e.g. the
// single-instance case).
//
// The program reaches out on its own at start (diagnostics fetch a public
// trace page), so it is only ever started inside a network namespace the
// test made for itself: the constructor refuses to start it in the network
// namespace this test process started in, unless that one holds nothing but
// a loopback interface (enter one first, e.g. e2e::EnterPrivateNetns()).
//
// Typical use:
//   ProgramRunner p({.exe = DV_PROGRAM, .root = tmp.path()});
//   WebClient ui(p.WaitBaseURL());
//   auto snap = ui.Get("/api/snapshot");            // snap.status, snap.json
//   auto events = ui.Subscribe();                    // events->WaitFor("state:updated")
//   ui.Post("/api/shutdown");                        // token from the page's meta tag
//   EXPECT_EQ(p.WaitExit(30s), 0);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.h"

namespace dovrelinth::testsupport {

using namespace std::chrono_literals;

// One HTTP answer; json is set when the body parses as JSON.
struct HttpReply {
  long status = 0;  // 0: the exchange failed (error says why)
  std::string body;
  std::optional<util::Json> json;
  std::string error;
};

// The event stream ("/api/events"), read on a thread of its own.
class EventStream {
 public:
  explicit EventStream(const std::string& url);
  ~EventStream();  // closes the stream
  // The next {name, payload} event, or nothing when none came in time or the
  // stream ended.
  std::optional<util::Json> Next(std::chrono::milliseconds timeout = 30s);
  // Skips events until one with this name (and, if given, matching pred)
  // arrives; nothing on timeout.
  std::optional<util::Json> WaitFor(const std::string& name,
                                    std::function<bool(const util::Json& payload)> pred = {},
                                    std::chrono::milliseconds timeout = 30s);
  // True once ": connected" arrived (waits up to timeout).
  bool WaitConnected(std::chrono::milliseconds timeout = 30s);

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread reader_;
};

// A client of one running program's web UI at baseURL ("http://127.0.0.1:N/").
class WebClient {
 public:
  explicit WebClient(std::string baseURL);
  const std::string& BaseURL() const { return base_; }
  // The session token from the page's <meta name="dovrelinth-token"> tag
  // (fetched once, then cached); "" when the page has none.
  std::string Token();
  // Any request; path is appended to the base URL without its last "/".
  HttpReply Request(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {});
  HttpReply Get(const std::string& path) { return Request("GET", path); }
  // POST with the page's token and a JSON body.
  HttpReply Post(const std::string& path, const util::Json& body = util::Json::object());
  std::unique_ptr<EventStream> Subscribe();

 private:
  std::string base_;
  std::optional<std::string> token_;
};

class ProgramRunner {
 public:
  struct Options {
    std::filesystem::path exe;                             // the executable to run
    std::filesystem::path root;                            // the sandbox folder (created)
    std::vector<std::string> args = {"--no-window"};       // after the program path
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::vector<std::pair<int, std::uint64_t>> limits;  // setrlimit(resource, value) in the child
    // Standard output is a pipe nobody reads (closed at once, as when the
    // terminal that started the program has gone); WaitBaseURL then finds
    // nothing, and the address is in the start-up log.
    bool outputClosed = false;
  };
  // Starts the process; throws std::runtime_error when it cannot (also
  // outside a private network namespace).
  explicit ProgramRunner(Options opts);
  // Kills the process (SIGKILL) if it still runs and reaps it.
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  int Pid() const { return pid_; }
  const std::filesystem::path& Root() const { return opts_.root; }
  static std::filesystem::path DataDirFor(const std::filesystem::path& root);
  std::filesystem::path DataDir() const { return DataDirFor(opts_.root); }

  // The index-th line of standard output that is a web UI address
  // ("http://127.0.0.1:..."); a program started by this one (an update's
  // restart) inherits standard output, so its address is the next index.
  // "" when it did not come in time or output ended first.
  std::string WaitBaseURL(std::size_t index = 0, std::chrono::milliseconds timeout = 60s);
  // Everything printed on standard output / standard error so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for the process to end: its exit code, 128+N after signal N,
  // nothing if it still runs at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 60s);
  void Signal(int sig);

  // The data folder's startup.log ("" when absent).
  std::string StartupLog() const;
  // The stand-ins' record (root/opened.log), one entry a line.
  std::vector<std::string> Opened() const { return OpenedIn(opts_.root); }
  static std::vector<std::string> OpenedIn(const std::filesystem::path& root);

 private:
  void ReadOutput();

  Options opts_;
  int pid_ = -1;
  int outFd_ = -1;
  std::filesystem::path errFile_;
  std::atomic<bool> stopReading_{false};
  std::optional<int> exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool outEnded_ = false;
  std::thread outReader_;
};

// Whether this thread runs in another network namespace than the one the
// process started in, or in one that has only a loopback interface.
bool InPrivateNetworkNamespace();

// Processes of this user whose first argument is exactly exe (for finding a
// process that a tested program started on its own, e.g. after an update).
std::vector<int> PidsRunning(const std::filesystem::path& exe);
// Waits until no process runs exe; true when none is left.
bool WaitNoneRunning(const std::filesystem::path& exe, std::chrono::milliseconds timeout = 30s);

}  // namespace dovrelinth::testsupport
