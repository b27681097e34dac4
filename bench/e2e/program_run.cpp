/*
 * Starts the program under test on a machine view with an empty /var/lib and no working browser
 * launchers, waits for it to print its local web address, reads the API token from that page, then
 * drives it with token-bearing POSTs. Start must succeed before Post or TimedEnable, since both
 * depend on base_ and token_. TimedEnable sends the enable POST on its own thread while it probes
 * the SOCKS5 proxy. It therefore times the moment data first flows, not the moment the POST
 * returns.
 */
#include "program_run.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "util/http.h"

#ifndef DV_PROGRAM
#error "DV_PROGRAM must name the program's executable"
#endif

namespace dovrelinth::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string PrivateMachine(const std::string& dir) {
  // The tmpfs hides whatever /var/lib held, so the program's machine-wide writes land in a
  // throwaway folder.
  if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
    return std::string("cannot mount over /var/lib: ") + std::strerror(errno);
  const std::string noop = dir + "/opens-nothing";
  // The script only exits 0, so anything that launches a browser or opener believes it succeeded.
  std::ofstream(noop) << "#!/bin/sh\nexit 0\n";
  ::chmod(noop.c_str(), 0755);
  for (const char* file : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/xdg-open",
                           "/usr/bin/zenity", "/usr/bin/microsoft-edge", "/usr/bin/google-chrome",
                           "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge-stable"}) {
    // A bind mount needs an existing target, so launchers that are not installed are skipped, not
    // reported.
    if (::access(file, F_OK) != 0) continue;
    if (::mount(noop.c_str(), file, nullptr, MS_BIND, nullptr) != 0)
      return fmt::format("cannot cover {}: {}", file, std::strerror(errno));
  }
  for (const char* folder : {"/usr/lib/chromium", "/opt/google", "/opt/microsoft"}) {
    if (!std::filesystem::is_directory(folder)) continue;
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
      return fmt::format("cannot cover {}: {}", folder, std::strerror(errno));
  }
  return {};
}

std::string RunningProgram::Start(Network& net, const std::string& executable) {
  if (::access(executable.c_str(), X_OK) != 0)
    return executable + " is not built (build the dovrelinth target)";
  const std::string home = net.Dir() + "/program";
  std::filesystem::create_directories(home + "/run");
  if (auto why = PrivateMachine(net.Dir()); !why.empty()) return why;
  ::chmod((home + "/run").c_str(), 0700);
  ::setenv("LOCALAPPDATA", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  log_ = home + "/stdout.log";
  // No ready line is awaited; the address line read back from the log below serves that purpose.
  if (auto e = child_.Start({executable, "--no-window"}, log_, false); !e.empty()) return e;
  // Polls every 50 ms for up to 30 s, rereading the whole log each pass; the last matching line
  // wins.
  for (auto until = Clock::now() + 30s; base_.empty() && Clock::now() < until;) {
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("http://127.0.0.1:", 0) == 0) base_ = line;
    if (base_.empty()) std::this_thread::sleep_for(50ms);
  }
  if (base_.empty()) return "the program printed no address (see " + log_ + ")";
  util::HttpRequest req;
  req.url = base_;
  req.useEnvironmentProxy = false;
  req.totalTimeout = 120s;
  auto page = util::HttpDo(req);
  if (!page) return "page: " + page.error().Message();
  std::smatch m;
  // The token must be exactly 32 lowercase hex digits inside the meta tag.
  static const std::regex tag(R"re(name="dovrelinth-token" content="([0-9a-f]{32})")re");
  if (!std::regex_search(page->body, m, tag)) return "no token in the page";
  token_ = m[1];
  return {};
}

std::string RunningProgram::Post(const std::string& route) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = base_ + route;
  req.useEnvironmentProxy = false;
  req.totalTimeout = 120s;
  req.headers.push_back({"X-Dovrelinth-Token", token_});
  auto r = util::HttpDo(req);
  if (!r) return r.error().Message();
  if (r->status != 200) return fmt::format("status {}: {}", r->status, r->body);
  return {};
}

std::optional<double> RunningProgram::TimedEnable(std::string* err) {
  auto t0 = Clock::now();
  // The lambda captures this by reference, so every path out of the function first collects the
  // future.
  auto post = std::async(std::launch::async, [&] { return Post("api/enable"); });
  std::optional<double> working;
  while (Clock::now() - t0 < 90s) {
    int fd = Socks5Connect(kProxyPort, kSourceAddr, kSourcePort);
    if (fd >= 0) {
      // Requesting and reading one byte proves the tunnel carries data end to end, not merely that
      // the proxy accepts connections.
      bool ok = RequestBytes(fd, 1) && ReadBytes(fd, 1) == 1;
      close(fd);
      if (ok) {
        working = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
    }
    // The 10 ms wait also paces the loop. get() invalidates the future, so later passes sleep
    // instead. An empty result means the POST was accepted, and probing goes on.
    if (post.valid() && post.wait_for(10ms) == std::future_status::ready) {
      *err = post.get();
      if (!err->empty()) break;  // refused or failed: the proxy will not come
    } else if (!post.valid()) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Reached after a success or the 90 s limit; this blocks until the POST returns, at most its 120
  // s timeout.
  if (post.valid()) *err = post.get();
  // For example, the POST answered 200 but no byte arrived within 90 s.
  if (!working && err->empty()) *err = "the proxy never worked";
  return working;
}

std::optional<int> StartProgramBench(const char* name, Network& net, RunningProgram& program) {
  if (auto why = net.Start(); !why.empty()) {
    fmt::print("{}: skipped: {}\n", name, why);
    return 0;
  }
  if (auto e = program.Start(net, DV_PROGRAM); !e.empty()) {
    fmt::print("{}: {}\n", name, e);
    return 1;
  }
  return std::nullopt;
}

}  // namespace dovrelinth::bench
