/*
 * Builds a simulated service inside new network and mount namespaces of the calling thread. Start
 * checks its prerequisites, puts the service addresses on loopback, bind-mounts its own hosts file
 * and makes a CA and server certificate with openssl. It then brings up a wireguard-go interface
 * and launches the Python simulator. Each step returns a reason on failure and an empty string on
 * success. The destructor undoes this, Stats reads the simulator's counters, and Debug gathers
 * shell diagnostics; all three depend on dir_ and iface_ as Start set them.
 */
#include "warp_sim.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "harness.h"
#include "util/fs.h"

#ifndef DV_E2E_DIR
#error "DV_E2E_DIR must point at tests/e2e"
#endif

namespace dovrelinth::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One descriptor serves as both stdout and stderr of the child, truncated at each start. If open
// fails, fd is -1 and is passed on unchanged. The parent closes its own copy once Spawn returns.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& logPath) {
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn(argv, {.out_fd = fd, .err_fd = fd, .die_with_parent = true});
  if (fd >= 0) close(fd);
  return pid;
}

// Polls every 50ms until the deadline, then asks pred once more, so a condition that becomes true
// during the last sleep still counts; a 20s limit gives roughly 400 checks.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

}  // namespace

std::string WarpSim::Start(const WarpSimOptions& opts) {
  // Root is required for unshare and mount below.
  if (geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"wireguard-go", "wg", "ip", "openssl", "python3"})
    if (Sh(std::string("command -v ") + tool) != 0) return std::string(tool) + " is not installed";
  if (!fs::exists("/dev/net/tun")) return "no /dev/net/tun";
  // This thread (and every thread and process it starts from now on) gets a
  // network of its own with nothing but loopback, and its own view of
  // /etc/hosts.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "cannot create namespaces";
  // Making every mount recursively private first keeps the later /etc/hosts bind mount from
  // propagating back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make mounts private";

  std::string tmpl = (fs::temp_directory_path() / "dv-warpsim-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so tmpl then holds the created path.
  if (!mkdtemp(tmpl.data())) return "mkdtemp failed";
  dir_ = tmpl;
  const std::string d = dir_;
  std::string out;
  // Runs cmd through Sh; out is shared by every call and holds the last command's output. Returns
  // empty on success, else the command and its output.
  auto must = [&](const std::string& cmd) -> std::string {
    if (Sh(cmd, &out) != 0) return "failed: " + cmd + ": " + out;
    return {};
  };

  std::string err;
  if (!(err = must("ip link set lo up")).empty()) return err;
  // Each address is a /32 on loopback, so the anycast endpoints and the API and direct hosts are
  // local to this namespace.
  for (const char* a :
       {"162.159.192.1", "162.159.193.1", "162.159.195.1", "198.18.0.1", "198.18.0.2"})
    if (!(err = must(fmt::format("ip addr add {}/32 dev lo", a))).empty()) return err;

  // Names of the service, as the program will look them up, and the
  // machine's own name, which Wine looks up at every start (without it the
  // lookup waits for a name server that is not there).
  char self[256] = {0};
  // The zeroed buffer and size minus one keep a terminating null even if the name is truncated.
  gethostname(self, sizeof self - 1);
  std::ofstream(d + "/hosts") << "127.0.0.1 localhost\n"
                              << "127.0.1.1 " << self
                              << "\n"
                                 "198.18.0.1 api.cloudflareclient.com\n"
                                 "198.18.0.2 www.cloudflare.com\n"
                                 "162.159.192.1 engage.cloudflareclient.com\n";
  if (mount((d + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind-mount /etc/hosts";

  // A CA the program trusts through SSL_CERT_FILE, and one certificate for
  // every name the simulation serves.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:api.cloudflareclient.com,DNS:one.one.one."
                                   "one,DNS:www.cloudflare.com,DNS:hello.test,IP:1.1.1.1\n"
                                   "basicConstraints=CA:FALSE\n";
  for (const std::string& cmd :
       {"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dv-sim-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=sim -keyout " + d + "/srv.key -out " + d +
            "/srv.csr",
        "openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/srv.pem"})
    if (!(err = must(cmd)).empty()) return err;
  // Overwrites any existing value; the destructor unsets it.
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);

  // wireguard-go: the service's side of the tunnel. 1.1.1.1 and 1.0.0.1
  // live behind it, as they do behind the real service.
  iface_ = fmt::format("dvsim{}", getpid() % 100000);
  // With -f wireguard-go stays in the foreground, so wgPid_ is the tunnel process itself.
  wgPid_ = SpawnLogged({"wireguard-go", "-f", iface_}, d + "/wg.log");
  if (!WaitUntil([&] { return Sh("ip link show " + iface_) == 0; }, 20s))
    return "wireguard-go did not start";
  if (!(err =
            must("wg genkey > " + d + "/wg.key && wg pubkey < " + d + "/wg.key > " + d + "/wg.pub"))
           .empty())
    return err;
  std::string pub;
  // The first line of wg.pub, the interface's public key, is handed to the simulator.
  std::getline(std::ifstream(d + "/wg.pub"), pub);
  for (const std::string& cmd :
       {fmt::format("wg set {} listen-port 51820 private-key {}/wg.key", iface_, d),
        fmt::format("ip addr add 1.1.1.1/32 dev {}", iface_),
        fmt::format("ip addr add 1.0.0.1/32 dev {}", iface_),
        fmt::format("ip link set {} mtu 1280 up", iface_),
        fmt::format("ip route add 172.16.0.2/32 dev {}", iface_)})
    if (!(err = must(cmd)).empty()) return err;

  std::vector<std::string> argv = {
      "python3",       std::string(DV_E2E_DIR) + "/warp_sim.py",
      "--state",       d,
      "--wg-iface",    iface_,
      "--wg-pub",      pub,
      "--api",         "198.18.0.1",
      "--cert",        d + "/srv.pem",
      "--key",         d + "/srv.key",
      "--trace",       "1.1.1.1",
      "--trace-body",  fmt::format("fl=1\\nip={}\\nwarp=on\\ncolo=SIN\\nloc=VN\\n", kTunnelIP),
      "--direct",      "198.18.0.2",
      "--direct-body", fmt::format("ip={}\\nwarp=off\\ncolo=HAN\\nloc=VN\\n", kDirectIP),
      "--dns",         "1.1.1.1",
      "--record",      "www.cloudflare.com=1.1.1.1",
      "--record",      "hello.test=1.1.1.1"};
  // Each open endpoint becomes a --relay pair; endpoints left out are not relayed.
  for (const auto& ep : opts.openEndpoints) {
    argv.push_back("--relay");
    argv.push_back(ep);
  }
  simPid_ = SpawnLogged(argv, d + "/sim.log");
  // Readiness is the appearance of the ready file in the state folder; on timeout the simulator's
  // log goes into the reason.
  if (!WaitUntil([&] { return fs::exists(d + "/ready"); }, 20s)) {
    std::string log;
    Sh("cat " + d + "/sim.log", &log);
    return "the simulated service did not start: " + log;
  }
  return {};
}

// Children are stopped before their log folder is removed. A non-empty dir_ means Start got past
// mkdtemp; the hosts bind is detached lazily.
WarpSim::~WarpSim() {
  StopChild(simPid_);
  StopChild(wgPid_);
  unsetenv("SSL_CERT_FILE");
  if (!dir_.empty()) {
    umount2("/etc/hosts", MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// A missing or unparsable file yields an empty object rather than a failure.
util::Json WarpSim::Stats() const {
  auto text = util::ReadFile(dir_ + "/stats.json");
  if (!text) return util::Json::object();
  auto j = util::ParseJSON(*text);
  return j ? *j : util::Json::object();
}

}  // namespace dovrelinth::e2e

namespace dovrelinth::e2e {
// Commands are joined with ";" so each runs even if an earlier one fails.
std::string WarpSim::Debug() const {
  std::string out;
  Sh("wg show all; ip -s link show " + iface_ + "; ss -tan; ip route; tail -5 " + dir_ + "/sim.log",
     &out);
  return out;
}
}  // namespace dovrelinth::e2e
