#include "warp/embedded.h"

#include <fmt/format.h>

#include "config/state.h"
#include "logging/ring.h"
#include "netstack/netstack.h"
#include "proxy/local_proxy.h"
#include "util/format.h"
#include "warp/bind.h"
#include "warp/endpoints.h"
#include "warp/http.h"
#include "warp/published.h"
#include "warp/trace.h"
#include "wireguard/device.h"
#include "wireguard/netip.h"

namespace dovrelinth::warp {
namespace {

constexpr std::chrono::seconds kProbeLimit{5};
constexpr std::chrono::seconds kProbeExchange{4};
constexpr std::size_t kMaxTunnelTraceBody = 16384;

// The part of an interface address before any "/", when it is an address.
std::optional<std::string> InterfaceAddress(const std::string& text) {
  const std::string part = text.substr(0, text.find('/'));
  if (!wireguard::IpAddr::Parse(part)) return std::nullopt;
  return part;
}

Status ConnectedStatus(int port, const std::string& endpoint) {
  Status s;
  s.Connected = true;
  s.State = "Connected";
  s.Mode = "WarpProxy";
  s.ProxyPort = port;
  s.Registered = true;
  s.RawStatus = "Built-in WireGuard -> " + endpoint;
  return s;
}

// Closes a socket that libcurl never took over.
void CloseNativeSocket(netstack::NativeSocket s) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), s, ec);
  if (ec) sock.assign(asio::ip::tcp::v6(), s, ec);
  sock.close(ec);
}

}  // namespace

util::Result<TunnelTrace> probeTunnelTrace(const util::Context& ctx, netstack::Net& net) {
  const std::string resolver(kPrimaryResolver);
  const std::string host(kResolverHostName);
  auto sock = net.DialSocket(ctx, resolver + ":443");
  if (!sock) return sock.error();
  bool taken = false;

  http::Request req;
  req.method = "GET";
  req.url = "https://" + host + std::string(kTracePath);
  // Whatever curl would resolve, the connection is the one through the
  // tunnel to the resolver's address; the name only goes into TLS (SNI and
  // verification) and the Host header.
  req.resolve = {host + ":443:" + resolver};
  req.connectedSocket = [&]() -> long long {
    if (taken) return -1;
    taken = true;
    return static_cast<long long>(*sock);
  };
  req.requireTLS12 = true;
  req.totalTimeout = kProbeExchange;
  req.maxBody = kMaxTunnelTraceBody;
  http::Response resp;
  util::Error err = http::Do(ctx, req, resp);
  if (!taken) CloseNativeSocket(*sock);
  if (err) return err;
  if (resp.status != 200) return util::Errorf("HTTP {}", resp.status);
  auto kv = ParseTraceBody(resp.body);
  if (kv["ip"].empty()) return util::Error::New("phản hồi trace không có IP");
  return TunnelTrace{kv["warp"], kv["ip"]};
}

EmbeddedEngine::EmbeddedEngine(logging::RingLogger* log, std::filesystem::path accountPath)
    : log_(log), accountPath_(std::move(accountPath)) {}

EmbeddedEngine::~EmbeddedEngine() { (void)Disconnect(util::Context::Background()); }

util::Result<Status> EmbeddedEngine::Connect(const util::Context& ctx, int proxyPort) {
  (void)Disconnect(ctx);
  const int port = config::EffectivePort(proxyPort);

  auto acc = LoadOrRegisterWarpAccount(ctx, accountPath_, log_);
  if (!acc) return acc.error();
  const WarpAccount& account = *acc;
  auto privHex = base64ToHexKey(account.PrivateKey);
  if (!privHex) return privHex.error();
  auto peerHex = base64ToHexKey(account.PeerPublicKey);
  if (!peerHex) return peerHex.error();

  std::vector<std::string> addrs;
  if (auto a = InterfaceAddress(account.AddressV4)) addrs.push_back(*a);
  if (!account.AddressV6.empty()) {
    if (auto a = InterfaceAddress(account.AddressV6)) addrs.push_back(*a);
  }
  if (addrs.empty()) addrs.push_back(std::string(kDefaultAddressV4));
  const std::vector<std::string> dns = {std::string(kPrimaryResolver),
                                        std::string(kSecondaryResolver)};

  const std::vector<std::string> candidates = ResolveCandidateEndpoints(ctx, &account);

  if (log_) {
    log_->Info("warp", "Khởi tạo hầm WireGuard user-space 1.1.1.1 (reserved={} · addr={})...",
               util::FormatBytes(account.Reserved), account.AddressV4);
  }

  auto stack = netstack::CreateNetstack(addrs, dns, kTunnelMTU);
  if (!stack) return util::Error::Wrap("khởi tạo netstack thất bại", stack.error());
  std::shared_ptr<netstack::Device> tun = stack->device;
  std::shared_ptr<netstack::Net> tnet = stack->net;

  auto wg = std::make_shared<wireguard::Device>(tun, NewWarpUDPBind(account.Reserved));
  const std::string conf = fmt::format(
      "private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
      "persistent_keepalive_interval=25\n",
      *privHex, *peerHex, candidates.front());
  if (util::Error err = wg->IpcSet(conf)) {
    wg->Close();
    return util::Error::Wrap("cấu hình WireGuard thất bại", err);
  }
  if (util::Error err = wg->Up()) {
    wg->Close();
    return util::Error::Wrap("bật thiết bị WireGuard thất bại", err);
  }

  std::string endpoint;
  TunnelTrace trace;
  util::Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& cand = candidates[i];
    if (util::Error err = ctx.Err()) {
      wg->Close();
      return err;
    }
    if (i > 0) {
      if (util::Error err = wg->IpcSet(fmt::format("public_key={}\nendpoint={}\n", *peerHex, cand))) {
        last = err;
        continue;
      }
    }
    util::Context probeCtx = util::Context::WithTimeout(ctx, kProbeLimit);
    auto probe = probeTunnelTrace(probeCtx, *tnet);
    probeCtx.Cancel();
    if (probe) {
      endpoint = cand;
      trace = *probe;
      break;
    }
    if (log_) {
      log_->Warn("warp", "Endpoint {} chưa phản hồi ({}), thử cổng/endpoint tiếp theo...", cand,
                 probe.error());
    }
    last = util::Wrapf(probe.error(), "endpoint {} không phản hồi", cand);
  }
  if (endpoint.empty()) {
    wg->Close();
    return util::Error::Wrap(
        "không kết nối được tới máy chủ Cloudflare WARP (kiểm tra firewall UDP 2408/500/4500)",
        last);
  }

  std::string pac;
  {
    std::lock_guard lk(mu_);
    pac = pacScript_;
  }
  auto srv = proxy::StartLocalProxyServer(port, tnet->Dialer(), pac);
  if (!srv) {
    wg->Close();
    return srv.error();
  }

  std::shared_ptr<proxy::LocalProxyServer> server = std::move(*srv);
  std::optional<std::string> newerPAC;
  {
    std::lock_guard lk(mu_);
    // A script handed in while the server was starting must not be lost.
    if (pacScript_ != pac) newerPAC = pacScript_;
    connected_ = true;
    port_ = port;
    endpoint_ = endpoint;
    account_ = account;
    tunDev_ = tun;
    wgDev_ = wg;
    tnet_ = tnet;
    proxySrv_ = server;
  }
  if (newerPAC) server->SetPACScript(*newerPAC);
  if (log_) {
    log_->Ok("warp", "WireGuard 1.1.1.1 thông tuyến qua {} (warp={} · IP={} · 127.0.0.1:{})",
             endpoint, trace.Warp, trace.IP, port);
  }
  return ConnectedStatus(port, endpoint);
}

util::Error EmbeddedEngine::Disconnect(const util::Context&) {
  std::shared_ptr<proxy::LocalProxyServer> srv;
  std::shared_ptr<wireguard::Device> wg;
  std::shared_ptr<netstack::Device> tun;
  {
    std::lock_guard lk(mu_);
    srv = std::move(proxySrv_);
    wg = std::move(wgDev_);
    tun = std::move(tunDev_);
    tnet_.reset();
    endpoint_.clear();
    connected_ = false;
  }
  if (srv) (void)srv->Close();
  srv.reset();
  if (wg) {
    wg->Close();  // closes the transport and the packet device too
  } else if (tun) {
    (void)tun->Close();
  }
  return {};
}

util::Result<Status> EmbeddedEngine::GetStatus(const util::Context&) {
  std::lock_guard lk(mu_);
  Status s;
  s.Connected = connected_;
  s.State = connected_ ? "Connected" : "Disconnected";
  s.Mode = "WarpProxy";
  s.ProxyPort = port_ == 0 ? config::kDefaultProxyPort : port_;
  s.Registered = account_.has_value();
  if (connected_) s.RawStatus = "Built-in WireGuard -> " + endpoint_;
  return s;
}

util::Result<InstallInfo> EmbeddedEngine::Detect(const util::Context&) {
  InstallInfo info;
  info.Installed = true;
  info.CLIPath = "built-in";
  info.Version = "Built-in WG";
  info.ServiceRunning = true;
  return info;
}

util::Error EmbeddedEngine::Install(const util::Context&, ProgressFunc progress) {
  if (progress) progress(InstallProgress{"done", 100, "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"});
  return {};
}

util::Error EmbeddedEngine::DisableTrayAutostart() { return {}; }

util::Result<Settings> EmbeddedEngine::EnsureProxyMode(const util::Context&, int proxyPort) {
  return Settings{"WarpProxy", config::EffectivePort(proxyPort), ""};
}

util::Result<Settings> EmbeddedEngine::GetSettings(const util::Context&) {
  std::lock_guard lk(mu_);
  return Settings{"WarpProxy", port_ == 0 ? config::kDefaultProxyPort : port_, ""};
}

void EmbeddedEngine::SetPACScript(const std::string& script) {
  std::shared_ptr<proxy::LocalProxyServer> srv;
  {
    std::lock_guard lk(mu_);
    pacScript_ = script;
    srv = proxySrv_;
  }
  if (srv) srv->SetPACScript(script);
}

}  // namespace dovrelinth::warp
