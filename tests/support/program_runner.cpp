/*
 * Runs the program under test as a child process inside a sandbox directory and talks to it over
 * HTTP. ProgramRunner builds the directory tree, puts logging scripts first on PATH and filters
 * the environment. It then forks and execs the program, with stdout on a pipe and stderr in a
 * file, and a reader thread collects stdout so that WaitBaseURL can find the addresses it prints.
 * WebClient sends requests to one of those addresses and fetches the page token before its first
 * POST. EventStream reads the event stream on its own thread into a queue that Next and WaitFor
 * drain. The runner refuses to start outside a private network namespace, and helpers scan /proc
 * for processes of the executable that are still running.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <stop_token>

#include <fmt/format.h>

#include "util/format.h"
#include "util/http.h"

extern char** environ;

namespace fs = std::filesystem;

namespace dovrelinth::testsupport {

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Redirects are not followed, no environment proxy is used, the timeout is 60 s, and the body is
// capped at 16 << 20 = 16777216 bytes. A transport error fills only error. A body that is not JSON
// leaves json unset, while status and body are still filled.
HttpReply Exchange(const std::string& method, const std::string& url,
                   std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  util::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.useEnvironmentProxy = false;
  req.followRedirects = false;
  req.totalTimeout = std::chrono::seconds(60);
  req.maxBody = 16 << 20;
  HttpReply out;
  auto r = util::HttpDo(req);
  if (!r) {
    out.error = r.error().Message();
    return out;
  }
  out.status = r->status;
  out.body = std::move(r->body);
  try {
    out.json = util::Json::parse(out.body);
  } catch (...) {
  }
  return out;
}

// Stand-ins on PATH: record how they were called, open nothing.
constexpr const char* kStandIns[] = {"microsoft-edge", "microsoft-edge-stable",
                                     "google-chrome",  "google-chrome-stable",
                                     "chromium",       "xdg-open",
                                     "zenity"};

// Each script appends its own name and arguments as one line to root/opened.log, which OpenedIn
// reads back. A script is written to a .tmp file and renamed, so the name never refers to a partly
// written file. Scripts that already exist are kept, so several runners sharing a root write them
// once.
void WriteStandIns(const fs::path& root) {
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const std::string log = (root / "opened.log").string();
  for (const char* name : kStandIns) {
    const fs::path p = bin / name;
    if (fs::exists(p)) continue;
    const fs::path tmp = p.string() + ".tmp";
    {
      std::ofstream out(tmp);
      out << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log << "'\nexit 0\n";
    }
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, p);
  }
}

}  // namespace

// --- event stream ------------------------------------------------------------

struct EventStream::State {
  // This state is shared between the EventStream and its reader thread through a shared_ptr. The
  // mutex guards every field.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<util::Json> events;
  std::string pending;
  bool connected = false;
  bool ended = false;
  std::stop_source stop;

  // Splits the stream into frames separated by a blank line.
  void Feed(std::string_view chunk) {
    std::lock_guard lk(mu);
    pending.append(chunk);
    for (;;) {
      const auto end = pending.find("\n\n");
      if (end == std::string::npos) break;
      const std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (frame.rfind(": connected", 0) == 0) connected = true;
      if (frame.rfind("data: ", 0) != 0) continue;
      try {
        events.push_back(util::Json::parse(frame.substr(6)));
      } catch (...) {
        events.push_back(util::Json{{"name", "<unparsable>"}, {"payload", frame}});
      }
    }
    cv.notify_all();
  }
};

EventStream::EventStream(const std::string& url) : st_(std::make_shared<State>()) {
  // The thread holds its own copy of the shared state and the URL, and so depends on nothing from
  // this object.
  reader_ = std::thread([st = st_, url] {
    util::HttpRequest req;
    req.url = url;
    req.useEnvironmentProxy = false;
    // The stop token lets the destructor end the request, which streams until stopped or closed.
    req.stop = st->stop.get_token();
    req.onData = [st](std::string_view chunk) {
      st->Feed(chunk);
      // Returning an empty Error tells HttpDo to go on receiving.
      return util::Error();
    };
    (void)util::HttpDo(req);
    // ended is set whether the request failed or finished. Waiters then wake up at once instead of
    // sitting out their timeouts.
    std::lock_guard lk(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
}

EventStream::~EventStream() {
  st_->stop.request_stop();
  // Stop is requested before the join, because the join waits for HttpDo to return.
  if (reader_.joinable()) reader_.join();
}

bool EventStream::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  // A stream that ended before the ": connected" frame returns false as soon as it ends. A timeout
  // also returns false.
  return st_->cv.wait_for(lk, timeout, [&] { return st_->connected || st_->ended; }) &&
         st_->connected;
}

std::optional<util::Json> EventStream::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  // Events already queued are still returned after the stream has ended. The result is empty only
  // when the queue is empty at the timeout or at the end.
  st_->cv.wait_for(lk, timeout, [&] { return !st_->events.empty() || st_->ended; });
  if (st_->events.empty()) return std::nullopt;
  util::Json ev = std::move(st_->events.front());
  st_->events.pop_front();
  return ev;
}

std::optional<util::Json> EventStream::WaitFor(const std::string& name,
                                               std::function<bool(const util::Json&)> pred,
                                               std::chrono::milliseconds timeout) {
  // One deadline covers the whole loop. With 1000 ms, if a non-matching event arrives at 300 ms,
  // the next wait gets about 700 ms. Events that do not match are removed from the queue and lost.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ev = Next(left);
    if (!ev) return std::nullopt;
    if (ev->value("name", "") != name) continue;
    if (pred && !pred((*ev)["payload"])) continue;
    return ev;
  }
}

// --- web client ----------------------------------------------------------------

WebClient::WebClient(std::string baseURL) : base_(std::move(baseURL)) {
  // A trailing slash is stripped so that base_ + "/path" does not produce a double slash.
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string WebClient::Token() {
  // The token is scraped once from the root page's meta tag and then cached. On failure an empty
  // string is returned and nothing is cached, so a later call tries again.
  if (!token_) {
    const HttpReply page = Get("/");
    static const std::regex re(R"re(<meta name="dovrelinth-token" content="([^"]*)")re");
    std::smatch m;
    if (page.status != 200 || !std::regex_search(page.body, m, re)) return {};
    token_ = m[1].str();
  }
  return *token_;
}

HttpReply WebClient::Request(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::string body) {
  return Exchange(method, base_ + path, std::move(headers), std::move(body));
}

HttpReply WebClient::Post(const std::string& path, const util::Json& body) {
  // Token() may issue a GET to "/" first, before this POST goes out.
  return Request("POST", path,
                 {{"Content-Type", "application/json"}, {"X-Dovrelinth-Token", Token()}},
                 body.dump());
}

std::unique_ptr<EventStream> WebClient::Subscribe() {
  return std::make_unique<EventStream>(base_ + "/api/events");
}

// --- the process -------------------------------------------------------------------

fs::path ProgramRunner::DataDirFor(const fs::path& root) {
  // root/appdata is the LOCALAPPDATA the constructor hands the program, so this is where the
  // program keeps its data.
  return root / "appdata" / "Orvantix" / "1111-orvantix";
}

namespace {

// The inode of the namespace link identifies the namespace, and 0 stands for "could not read".
ino_t NetNamespaceInode() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The namespace this test process started in: the machine's, normally.
const ino_t g_startNetNamespace = NetNamespaceInode();

// Counts the interface lines of /proc's net/dev. The result is true only when there is at least
// one interface and every one is "lo". Lines for "lo" and "eth0" give false.
bool OnlyLoopbackInterface() {
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  int n = 0;
  bool other = false;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    ++n;
    other = other || util::TrimSpace(line.substr(0, colon)) != "lo";
  }
  return n > 0 && !other;
}

}  // namespace

// True when this thread has left the namespace the process started in, with both inodes readable.
// It is also true when only loopback is visible, as when the whole process started inside a fresh
// namespace.
bool InPrivateNetworkNamespace() {
  const ino_t now = NetNamespaceInode();
  return (now != 0 && g_startNetNamespace != 0 && now != g_startNetNamespace) ||
         OnlyLoopbackInterface();
}

ProgramRunner::ProgramRunner(Options opts) : opts_(std::move(opts)) {
  if (!InPrivateNetworkNamespace())
    throw std::runtime_error("the program may only run inside a private network namespace");
  const fs::path& root = opts_.root;
  for (const char* d : {"home", "appdata", "run"}) fs::create_directories(root / d);
  // The run directory becomes XDG_RUNTIME_DIR, which is meant to be accessible to its owner only.
  fs::permissions(root / "run", fs::perms::owner_all);
  WriteStandIns(root);

  // The environment: inherited, minus what could reach the real desktop,
  // a proxy or another update source, plus the sandbox.
  static const char* kDropped[] = {"DISPLAY",
                                   "WAYLAND_DISPLAY",
                                   "http_proxy",
                                   "https_proxy",
                                   "HTTP_PROXY",
                                   "HTTPS_PROXY",
                                   "all_proxy",
                                   "ALL_PROXY",
                                   "no_proxy",
                                   "NO_PROXY",
                                   "SSL_CERT_FILE",
                                   "SSL_CERT_DIR",
                                   "DOVRELINTH_UPDATE_URL"};
  // Entries without '=' are skipped, and every other inherited entry is kept unless its key is in
  // kDropped.
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || k == d;
    if (!drop) vars.emplace_back(k, kv.substr(eq + 1));
  }
  // Replaces a key in place or appends it, so each key appears once in the final environment.
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& kv : vars)
      if (kv.first == k) {
        kv.second = v;
        return;
      }
    vars.emplace_back(k, v);
  };
  // The script directory comes first on PATH, so the logging scripts shadow real programs of the
  // same names. With no inherited PATH, PATH is only that directory.
  std::string path = (root / "bin").string();
  for (const auto& kv : vars)
    if (kv.first == "PATH") path += ":" + kv.second;
  set("PATH", path);
  set("HOME", (root / "home").string());
  set("LOCALAPPDATA", (root / "appdata").string());
  set("XDG_RUNTIME_DIR", (root / "run").string());
  set("DOVRELINTH_UPDATE_URL", "https://127.0.0.1:9/dovrelinth-latest.json");
  // Test-supplied variables are applied last, so a test can override any sandbox value, PATH
  // included.
  for (const auto& kv : opts_.env) set(kv.first, kv.second);
  std::vector<std::string> envStrings;
  for (const auto& kv : vars) envStrings.push_back(kv.first + "=" + kv.second);

  static std::atomic<int> serial{0};
  // The pid and serial keep the names distinct for runners in one process and for processes
  // sharing a root, for example stderr-4242-0.txt and then stderr-4242-1.txt.
  const fs::path errFile = root / fmt::format("stderr-{}-{}.txt", ::getpid(), serial++);
  // The dup2 copies onto descriptors 1 and 2 do not carry O_CLOEXEC, so the child keeps them
  // across execve while these originals close.
  const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pipefd[2];
  if (errFd < 0) throw std::runtime_error("open " + errFile.string());
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    ::close(errFd);
    throw std::runtime_error("pipe");
  }

  std::vector<std::string> args = {opts_.exe.string()};
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());
  // argv and envp are prepared before fork, so after fork the child only makes system calls on
  // data that already exists.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = (root / "home").string();

  const auto limits = opts_.limits;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::close(errFd);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    // Stdin comes from /dev/null, so the program never reads the test's input.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(errFd, 2);
    // The close is skipped when /dev/null already landed on one of descriptors 0 to 2.
    if (devnull > 2) ::close(devnull);
    // The codes 126 (chdir), 125 (setrlimit) and 127 (execve) tell these setup failures apart in
    // WaitExit's result.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // A shell starts programs with default signal handling, whatever this
    // test process set up.
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [resource, value] : limits) {
      // The soft and hard limits are both set to the value, so the program cannot raise its own
      // limit.
      const rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(resource, &lim) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(errFd);
  // The write end is already closed in the parent, so the reader sees end of file once every
  // process holding that end has closed it.
  outFd_ = pipefd[0];
  errFile_ = errFile;
  // The read end is closed at once. With SIGPIPE at its default, a write to stdout then ends the
  // program by that signal unless it changes the handling itself.
  if (opts_.outputClosed) {
    ::close(outFd_);
    outFd_ = -1;
    outEnded_ = true;
    return;
  }
  // The reader is started last, after every field it reads has been set.
  outReader_ = std::thread([this] { ReadOutput(); });
}

ProgramRunner::~ProgramRunner() {
  // An unfinished child is killed and reaped, so it leaves no zombie behind.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)WaitExit(30s);
  }
  // Output ends once every process holding the pipe is gone; a program this
  // one started may still hold it, so stop reading instead of waiting.
  stopReading_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (outFd_ >= 0) ::close(outFd_);
}

void ProgramRunner::ReadOutput() {
  char buf[4096];
  while (!stopReading_) {
    pollfd pfd{outFd_, POLLIN, 0};
    // The 100 ms timeout lets the destructor's stopReading_ take effect even while a process the
    // program started keeps the pipe open.
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the reader. outEnded_ is set below in either case.
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    out_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  outEnded_ = true;
  cv_.notify_all();
}

std::string ProgramRunner::WaitBaseURL(std::size_t index, std::chrono::milliseconds timeout) {
  std::string found;
  auto have = [&] {
    std::istringstream in(out_);
    std::string line;
    std::size_t seen = 0;
    while (std::getline(in, line)) {
      // getline reaching eof means this line has no line feed and may still be growing.
      if (in.eof()) break;  // a line without its line feed yet
      if (line.rfind("http://127.0.0.1:", 0) != 0) continue;
      if (seen++ == index) {
        found = line;
        return true;
      }
    }
    return outEnded_;
  };
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, have);
  return found;
}

std::string ProgramRunner::Stdout() const {
  std::lock_guard lk(mu_);
  return out_;
}

// The program writes the stderr file directly, so it is read from disk without the lock.
std::string ProgramRunner::Stderr() const { return ReadAll(errFile_); }

std::optional<int> ProgramRunner::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signalled child maps to 128 plus the signal number, so SIGKILL (9) gives 137. The result
      // is cached in exit_.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    // On timeout, or on a waitpid error other than EINTR, the result is empty and exit_ stays
    // unset.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void ProgramRunner::Signal(int sig) {
  // No signal is sent once the child has been reaped, since its pid may then belong to another
  // process.
  if (!exit_ && pid_ > 0) ::kill(pid_, sig);
}

std::string ProgramRunner::StartupLog() const { return ReadAll(DataDir() / "startup.log"); }

// Reads back the lines the logging scripts appended under root, skipping empty ones.
std::vector<std::string> ProgramRunner::OpenedIn(const fs::path& root) {
  std::vector<std::string> out;
  std::ifstream in(root / "opened.log");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Only numeric /proc entries owned by this user whose argv[0] exactly equals exe are considered.
// An entry that vanishes mid-scan reads as empty and does not match.
std::vector<int> PidsRunning(const fs::path& exe) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const std::string cmdline = ReadAll(entry.path() / "cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0 != exe.string()) continue;
    // A process that has ended but not been reaped yet does not run.
    const std::string stat = ReadAll(entry.path() / "stat");
    // The state letter follows the last ')', because the command name inside the parentheses may
    // itself contain ')'. In "123 (prog) Z ...", paren + 2 is the 'Z'.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// Polls every 50 ms and returns false if some matching process is still running at the deadline.
bool WaitNoneRunning(const fs::path& exe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!PidsRunning(exe).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace dovrelinth::testsupport
