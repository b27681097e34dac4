#pragma once
// The whole program as a user runs it, for the whole-program benchmarks:
// the release executable with --no-window and a fresh data folder, on a
// private machine (see PrivateMachine), driven through its web UI's HTTP API
// with the token read from its page.
#include <sys/types.h>

#include <optional>
#include <string>

#include "netbench.h"

namespace dovrelinth::bench {

inline constexpr int kProxyPort = 40000;

// In this process's private mount namespace: /var/lib becomes an empty
// folder (the program, as root, would write the machine-wide registry hive
// there) and every browser or opener at a fixed path a script that does
// nothing. Empty on success, else why not.
std::string PrivateMachine(const std::string& dir);

class RunningProgram {
 public:
  // Starts executable in the network's namespace and connects to its web
  // UI. Empty on success, else why not.
  std::string Start(Network& net, const std::string& executable);
  // POST to an API route; empty on success, else the error text.
  std::string Post(const std::string& route);
  // POST api/enable and poll the proxy until a new connection through it
  // brings a byte; the milliseconds from the POST to that byte.
  std::optional<double> TimedEnable(std::string* err);
  pid_t Pid() const { return child_.Pid(); }
  // The process has ended and been waited for by the caller.
  void Forget() { child_.Forget(); }
  const std::string& Log() const { return log_; }

 private:
  Child child_;
  std::string log_, base_, token_;
};

// The start of a whole-program benchmark called name: the network, then
// the program in it. Empty when both run; otherwise the status to end the
// process with, its reason printed (0 where the benchmark cannot run on this
// machine and is skipped).
std::optional<int> StartProgramBench(const char* name, Network& net, RunningProgram& program);

}  // namespace dovrelinth::bench
