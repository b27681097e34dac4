#pragma once
// Helpers for tests that build their own network namespaces: entering a
// fresh namespace, running commands and background processes, waiting for
// them to be ready. Linux only (test code).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dovrelinth::e2e {

// Directory of the e2e helper scripts (dnsd.py, httpd.py, wgpeer.py).
std::string ScriptDir();

// Moves the whole process into a new, empty network namespace (only "lo",
// brought up). Call before any thread starts; the result is remembered, so
// later calls return the first answer. Empty on success, else why not.
std::string EnterPrivateNetns();

// Runs argv, waits, returns the exit status (-1 when it cannot start).
// Output goes to *out when given, else to the test's stderr.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);
// Runs argv and fails the current test (ADD_FAILURE) when it does not exit 0.
bool MustRun(const std::vector<std::string>& argv);

// Whether an executable is on PATH.
bool HaveTool(const std::string& name);

// Runs cmd with sh; its output and errors go to *out when given, else
// nowhere. The exit status (-1 when it cannot start or did not exit).
int Sh(const std::string& cmd, std::string* out = nullptr);

// How Spawn sets up the child.
struct SpawnOptions {
  int out_fd = -1;               // its standard output; this process's when -1
  int err_fd = -1;               // its standard error; this process's when -1
  bool null_stdin = false;       // reads /dev/null instead of our standard input
  bool own_group = false;        // leads a process group of its own
  bool die_with_parent = false;  // SIGKILL when the thread that started it ends
};
// Starts argv (looked up on PATH); the pid, -1 when fork fails. A child that
// cannot exec exits with 127.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);

// Stops the child pid (SIGTERM, then SIGKILL after 2 s), reaps it and sets
// pid to -1. Nothing happens when pid <= 0.
void StopChild(pid_t& pid);

// A background process, stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process() = default;
  // Output goes to log_path (appended), or nowhere when it is empty.
  explicit Process(const std::vector<std::string>& argv, const std::string& log_path = {});
  ~Process();
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Waits until path exists (true) or the timeout passes (false).
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

// A fresh temporary directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A wireguard-go peer in a namespace of its own, joined to this process's
// namespace by a veth pair (see wgpeer.py for the addresses and servers):
// the peer's tunnel address is 10.99.0.1 (fd99::1) with a web server and a
// DNS server ("web.test") there; ours is 10.99.0.2 (fd99::2); its UDP
// endpoint is 192.168.77.2:51820, ours 192.168.77.1.
class WgPeer {
 public:
  // A fresh key pair as 64-digit hex (private, public).
  static bool GenerateKeys(std::string* priv_hex, std::string* pub_hex);
  // Starts the peer for our public key. our_endpoint ("192.168.77.1:PORT")
  // lets the peer start handshakes itself. Empty on success, else why not.
  std::string Up(const std::string& our_pub_hex, const std::string& our_endpoint = {});
  ~WgPeer();
  const std::string& PublicKeyHex() const { return pub_hex_; }
  const std::string& Endpoint() const { return endpoint_; }
  // Stops wireguard-go and starts a new one with the same keys.
  bool Restart();
  // One ping from the peer to addr; true when answered.
  bool Ping(const std::string& addr);
  // The peer's latest handshake with us (unix seconds, 0 for none).
  long LatestHandshake();
  void Down();

 private:
  std::vector<std::string> Cmd(const std::string& sub);
  std::string ns_;
  TempDir state_;
  std::string pub_hex_, endpoint_;
  bool up_ = false;
};

}  // namespace dovrelinth::e2e
