/*
 * Helpers for end-to-end tests on Linux that start commands and background processes, capture
 * their output and stop them. Run, MustRun and HaveTool go through Spawn, which forks and execs
 * with the chosen descriptors and process group. Process and StopChild end children with SIGTERM,
 * then SIGKILL after a grace period. WgPeer drives the wgpeer.py script through Run, keeping the
 * script's state in its own TempDir. EnterPrivateNetns does its work only once per process and
 * remembers the outcome.
 */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace dovrelinth::e2e {

// Returns the build-time macro DV_E2E_SCRIPT_DIR as given; nothing here checks that the directory
// exists.
std::string ScriptDir() { return DV_E2E_SCRIPT_DIR; }

std::string EnterPrivateNetns() {
  static std::once_flag once;
  static std::string why;
  // The lambda runs once per process. Whichever step fails first leaves its text in why, and every
  // later call returns that same text.
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("network namespaces unavailable (needs root / CAP_SYS_ADMIN): ") +
            std::strerror(errno);
      return;
    }
    // This is checked only after unshare has succeeded, so a missing tool still leaves the thread
    // in the new namespace.
    if (!HaveTool("ip")) {
      why = "the ip tool (iproute2) is not installed";
      return;
    }
    std::string out;
    if (Run({"ip", "link", "set", "lo", "up"}, &out) != 0) why = "cannot bring lo up: " + out;
  });
  return why;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  // Everything the child needs is made before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<char*> args;
  // execvp takes non-const pointers. The strings stay owned by argv and are never written through.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Never outlive the test, even when it crashes.
    if (opts.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy that dup2 makes does not carry close-on-exec, so an O_CLOEXEC out_fd still reaches
    // the exec'd program as fd 1 or 2.
    if (opts.out_fd >= 0) ::dup2(opts.out_fd, 1);
    if (opts.err_fd >= 0) ::dup2(opts.err_fd, 2);
    if (opts.null_stdin) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    // setpgid is called in both child and parent, so the group exists before either side goes on,
    // whichever runs first.
    if (opts.own_group) ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    // _Exit skips atexit handlers and stdio flushing, so a failed exec does not flush the test's
    // buffers a second time.
    std::_Exit(127);
  }
  if (pid > 0 && opts.own_group) ::setpgid(pid, pid);
  return pid;
}

// The grace period is 100 polls of 20 ms, about 2 s. Only pid itself is signalled, not its group.
void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int Sh(const std::string& cmd, std::string* out) {
  // The parentheses make 2>&1 apply to the whole command, so for "a; b" the errors of both are
  // captured.
  std::string full = "(" + cmd + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int st = ::pclose(p);
  if (out) *out = text;
  // A child ended by a signal gives -1, not a status.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// Its own group, so Process::Stop reaches its children too.
pid_t SpawnInGroup(const std::vector<std::string>& argv, int out_fd) {
  // out_fd serves as both stdout and stderr. When it is -1, the child inherits this process's.
  return Spawn(argv, {.out_fd = out_fd, .err_fd = out_fd, .null_stdin = true, .own_group = true});
}

}  // namespace

int Run(const std::vector<std::string>& argv, std::string* out) {
  int fds[2] = {-1, -1};
  // Close-on-exec: a child another thread starts meanwhile must not hold
  // the write end, or the read below waits for that child too.
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Without out, fds[1] stays -1 and the child writes to the test's own output.
  pid_t pid = SpawnInGroup(argv, out ? fds[1] : -1);
  // The parent must close its write end before reading, or read never sees end of file.
  if (out) {
    ::close(fds[1]);
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) out->append(buf.data(), n);
    ::close(fds[0]);
  }
  // This is checked only after draining. If fork failed, no child ever held the write end, so the
  // read ended at once.
  if (pid < 0) return -1;
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command that is missing from PATH returns 127 here, because Spawn's _Exit(127) counts as a
  // normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MustRun(const std::vector<std::string>& argv) {
  std::string out;
  int rc = Run(argv, &out);
  if (rc == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  // ADD_FAILURE marks the test failed but lets it continue.
  ADD_FAILURE() << "command failed (" << rc << "): " << cmd << "\n" << out;
  return false;
}

bool HaveTool(const std::string& name) {
  // command -v also succeeds for shell builtins and functions, not only for files on PATH.
  return Run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}) == 0;
}

Process::Process(const std::vector<std::string>& argv, const std::string& log_path) {
  // The descriptor is close-on-exec, so only the dup2 copies inside this child keep the log open.
  int fd = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = SpawnInGroup(argv, fd);
  // When open fails, fd is -1 and the child writes to this process's output instead.
  if (fd >= 0) ::close(fd);
}

Process::~Process() { Stop(); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child this object already owns is stopped before the other one is taken over.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  pid_t pid = pid_;
  // pid_ is cleared first, so a second Stop or the destructor does nothing.
  pid_ = -1;
  ::kill(-pid, SIGTERM);
  // kill(-pid) reaches the whole group that SpawnInGroup created. The grace period is 250 polls of
  // 20 ms, about 5 s.
  for (int i = 0; i < 250; ++i) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child can no longer be waited for here, so the wait ends as if it had
    // exited.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      ::kill(-pid, SIGKILL);  // leftovers of its group, if any
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  struct stat st;
  // One stat always happens, even with a zero timeout. After the deadline, the next failed stat
  // returns false.
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dv-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure path_ stays empty, Path() returns "", and the
  // destructor does nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WgPeer::GenerateKeys(std::string* priv_hex, std::string* pub_hex) {
  std::string out;
  if (Run({"python3", ScriptDir() + "/wgpeer.py", "keys"}, &out) != 0) return false;
  // The expected output is "<64 hex> <64 hex>\n". The second substr takes exactly 64 characters,
  // which drops the newline.
  auto sp = out.find(' ');
  if (sp == std::string::npos) return false;
  *priv_hex = out.substr(0, sp);
  *pub_hex = out.substr(sp + 1, 64);
  return priv_hex->size() == 64 && pub_hex->size() == 64;
}

std::vector<std::string> WgPeer::Cmd(const std::string& sub) {
  // ns_ is set only by Up, so a call made before Up passes an empty --ns.
  return {"python3", ScriptDir() + "/wgpeer.py", sub, "--ns", ns_, "--state", state_.Path()};
}

std::string WgPeer::Up(const std::string& our_pub_hex, const std::string& our_endpoint) {
  for (const char* tool : {"ip", "wg", "wireguard-go", "python3"})
    if (!HaveTool(tool)) return std::string("missing tool: ") + tool;
  // Naming the namespace after this process's pid keeps concurrent test binaries apart.
  ns_ = "dvpeer" + std::to_string(::getpid());
  auto argv = Cmd("up");
  argv.insert(argv.end(), {"--peer-pub", our_pub_hex});
  if (!our_endpoint.empty()) argv.insert(argv.end(), {"--peer-endpoint", our_endpoint});
  std::string out;
  // up_ is set before the script runs, so Down still tears down a peer whose start failed halfway.
  up_ = true;
  int rc = Run(argv, &out);
  if (rc != 0) return "wgpeer.py up failed: " + out;
  // The loop splits the output into lines. The last line is handled even without a trailing
  // newline.
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // rfind(prefix, 0) == 0 is a starts-with test. 11 is the length of "public_key=" and 9 the
    // length of "endpoint=".
    if (line.rfind("public_key=", 0) == 0) pub_hex_ = line.substr(11);
    if (line.rfind("endpoint=", 0) == 0) endpoint_ = line.substr(9);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (pub_hex_.size() != 64 || endpoint_.empty()) return "wgpeer.py up: unexpected output: " + out;
  return {};
}

WgPeer::~WgPeer() { Down(); }

void WgPeer::Down() {
  // Down does nothing on a second call. The script's output and status are dropped.
  if (!up_) return;
  up_ = false;
  std::string out;
  Run(Cmd("down"), &out);
}

// A failure is reported through MustRun's ADD_FAILURE as well as returned.
bool WgPeer::Restart() { return MustRun(Cmd("restart")); }

bool WgPeer::Ping(const std::string& addr) {
  std::string out;
  // Unlike Cmd, this passes no --state.
  return Run({"python3", ScriptDir() + "/wgpeer.py", "ping", "--ns", ns_, "--addr", addr}, &out) ==
         0;
}

long WgPeer::LatestHandshake() {
  std::string out;
  if (Run(Cmd("handshake"), &out) != 0) return 0;
  try {
    // stol ignores the trailing newline. Any output that is not a number gives 0, the same as "no
    // handshake".
    return std::stol(out);
  } catch (...) {
    return 0;
  }
}

}  // namespace dovrelinth::e2e
