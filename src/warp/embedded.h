#pragma once
// The engine that carries everything inside the process: the WARP account,
// a user-space WireGuard device over a user-space TCP/IP stack with the
// reserved-byte transport, and the local proxy whose connections are dialled
// through the tunnel. No adapter is created and no route is touched.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "warp/cf_api.h"
#include "warp/engine.h"

namespace dovrelinth::logging {
class RingLogger;
}
namespace dovrelinth::netstack {
class Device;
class Net;
}  // namespace dovrelinth::netstack
namespace dovrelinth::wireguard {
class Device;
struct Logger;
}  // namespace dovrelinth::wireguard
namespace dovrelinth::proxy {
class LocalProxyServer;
}

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::warp {

class Failover;
struct FailoverAction;

// What one successful tunnel probe saw.
struct TunnelTrace {
  std::string Warp;
  std::string IP;
};

// The settings' port rule: the port the local proxy takes for a port from
// the settings. Given 0 (no port yet) it names the default port.
using PortRule = std::function<int(int port)>;

class EmbeddedEngine final : public Engine, public PACScriptSetter, public StatusNotifier {
 public:
  // log may be null; accountPath is where the account file is kept; portRule
  // brings every port asked for into range. The tunnel, the local proxy, the
  // endpoint failover and the engine's blocking work run on rt (which
  // outlives the engine); without rt (tests), on a runtime of the engine's
  // own.
  EmbeddedEngine(logging::RingLogger* log, std::filesystem::path accountPath, PortRule portRule,
                 runtime::Runtime* rt = nullptr);
  ~EmbeddedEngine() override;
  EmbeddedEngine(const EmbeddedEngine&) = delete;
  EmbeddedEngine& operator=(const EmbeddedEngine&) = delete;

  util::Result<Status> Connect(std::stop_token stop, int proxyPort) override;
  util::Result<InstallInfo> Detect(std::stop_token stop) override;
  util::Error DisableTrayAutostart() override;
  util::Error Disconnect(std::stop_token stop) override;
  util::Result<Settings> EnsureProxyMode(std::stop_token stop, int proxyPort) override;
  util::Result<Settings> GetSettings(std::stop_token stop) override;
  util::Result<Status> GetStatus(std::stop_token stop) override;
  util::Error Install(std::stop_token stop, ProgressFunc progress) override;

  void SetPACScript(const std::string& script) override;
  void SetStatusListener(std::function<void()> listener) override;

 private:
  // Carries out what the endpoint failover decided, on its thread.
  void onFailover(const FailoverAction& a);
  void notifyStatus();

  logging::RingLogger* const log_;
  const std::filesystem::path accountPath_;
  const PortRule portRule_;
  std::unique_ptr<runtime::Runtime> ownRt_;  // only when none was handed in
  runtime::Runtime* const rt_;

  mutable std::mutex mu_;
  bool connected_ = false;
  int port_ = 0;
  std::string endpoint_;
  std::string pacScript_;
  std::optional<WarpAccount> account_;
  std::shared_ptr<netstack::Device> tunDev_;
  std::shared_ptr<wireguard::Device> wgDev_;
  std::shared_ptr<netstack::Net> tnet_;
  std::shared_ptr<proxy::LocalProxyServer> proxySrv_;
  // While connected: the peer's key (hex) for moving it, the failover that
  // keeps it on an endpoint that answers, and whether none does right now.
  std::string peerHex_;
  std::shared_ptr<Failover> failover_;
  bool tunnelDown_ = false;

  // Held while the listener runs, so that replacing it waits for a call in
  // flight; never taken with mu_ held.
  std::mutex listenerMu_;
  std::function<void()> statusListener_;
};

// HTTPS GET of the trace page of the primary resolver through the tunnel:
// TCP to its address on 443 whatever name is asked, TLS 1.2 or later with the
// resolver's published name verified.
// The bridge curl connects through runs on rt's I/O pool. The exchange ends
// with kDeadlineExceeded when deadline passes.
util::Result<TunnelTrace> probeTunnelTrace(
    std::stop_token stop, netstack::Net& net, runtime::Runtime& rt,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The WireGuard device's logger: its dropped packets and handshake events
// (already rate-limited by the device) go to the ring log, module "warp".
// Routine key renewals stay out of it. log may be null.
wireguard::Logger NewTunnelLogger(logging::RingLogger* log);

}  // namespace dovrelinth::warp
