#include "warp/embedded.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "logging/ring.h"
#include "netstack/netstack.h"
#include "proxy/local_proxy.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "tracepage/page.h"
#include "util/format.h"
#include "util/http.h"
#include "warp/bind.h"
#include "warp/endpoints.h"
#include "warp/failover.h"
#include "warp/published.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/messages.h"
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

// A one-connection loopback listener whose connection is relayed to a socket
// that leads through the tunnel. libcurl connects to it like to any server,
// while TLS still runs end to end with the far side. (libcurl 7.88 cannot
// adopt an already connected socket: it connects a socket its open-socket
// callback marks as connected once more, and fails; fixed in curl 8.0.) It
// runs on a strand of the runtime's I/O pool; Close ends it there, and the
// handlers keep it alive until they have run.
class LoopbackBridge : public std::enable_shared_from_this<LoopbackBridge> {
 public:
  using tcp = asio::ip::tcp;

  static util::Result<std::shared_ptr<LoopbackBridge>> Start(asio::io_context& io,
                                                             netstack::NativeSocket tunnelSock) {
    auto b = std::make_shared<LoopbackBridge>(io);
    boost::system::error_code ec;
    b->tunnel_.assign(tcp::v4(), tunnelSock, ec);
    if (ec) {
      tcp::socket tmp(b->strand_);
      tmp.assign(tcp::v6(), tunnelSock, ec);
      if (ec) {
        CloseNative(tunnelSock);
        return util::Error::New("tunnel socket: " + ec.message());
      }
      b->tunnel_ = std::move(tmp);
    }
    b->acceptor_.open(tcp::v4(), ec);
    if (!ec) b->acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) b->acceptor_.listen(1, ec);
    if (ec) {
      b->tunnel_.close(ec);
      return util::Error::New("loopback listener: " + ec.message());
    }
    b->port_ = b->acceptor_.local_endpoint(ec).port();
    // Nothing else runs on the bridge yet, so the first wait may start here.
    b->acceptor_.async_accept(b->client_, [self = b](const boost::system::error_code& err) {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      if (err) return;
      self->Pump(self->client_, self->tunnel_, self->up_);
      self->Pump(self->tunnel_, self->client_, self->down_);
    });
    return b;
  }

  explicit LoopbackBridge(asio::io_context& io)
      : strand_(asio::make_strand(io)), acceptor_(strand_), client_(strand_), tunnel_(strand_) {}

  void Close() {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->client_.close(ignored);
      self->tunnel_.close(ignored);
    });
  }

  int Port() const { return port_; }

 private:
  static void CloseNative(netstack::NativeSocket s) {
    asio::io_context tmp;
    tcp::socket sock(tmp);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), s, ec);
    if (ec) sock.assign(tcp::v6(), s, ec);
    sock.close(ec);
  }

  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(
        asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                               const boost::system::error_code& ec, std::size_t n) {
          boost::system::error_code ignored;
          if (ec) {
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          asio::async_write(
              to, asio::buffer(buf.data(), n),
              [self, &from, &to, &buf](const boost::system::error_code& wec, std::size_t) {
                boost::system::error_code ignored2;
                if (wec) {
                  from.shutdown(tcp::socket::shutdown_receive, ignored2);
                  return;
                }
                self->Pump(from, to, buf);
              });
        });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  tcp::socket tunnel_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
  int port_ = 0;
};

// Drops that a working tunnel never sees point at a wrong key, a broken or
// hostile sender, or a transport that mangles bytes: warnings. The others
// (late, duplicated or reordered packets, a peer under load) happen on any
// network and are information.
bool DropIsWarning(wireguard::DropReason r) {
  using R = wireguard::DropReason;
  switch (r) {
    case R::kCookieRequired:
    case R::kReplayedInitiation:
    case R::kInitiationTooSoon:
    case R::kUnexpectedResponse:
    case R::kUnknownReceiver:
    case R::kNoSession:
    case R::kSessionExpired:
    case R::kReplayedCounter:
    case R::kNoPeerForDestination:
    case R::kQueueFull:
      return false;
    default:
      return true;
  }
}

std::string TunnelDropLine(const wireguard::DropReport& r) {
  std::string line = "WireGuard: bỏ gói";
  if (r.from.addr.IsValid()) line += " từ " + r.from.ToString();
  line += fmt::format(": {}", wireguard::DropReasonText(r.reason));
  if (r.suppressed > 0) line += fmt::format(" (thêm {} gói cùng lý do)", r.suppressed);
  return line;
}

long long Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The level and the line for a peer event; an empty level keeps it out of
// the ring (routine renewals every two minutes would crowd everything out).
std::pair<std::string_view, std::string> TunnelPeerLine(const wireguard::PeerReport& r) {
  using K = wireguard::PeerEventKind;
  using C = wireguard::HandshakeCause;
  const wireguard::PeerEvent& e = r.event;
  const std::string ep = r.endpoint.addr.IsValid() ? r.endpoint.ToString() : "?";
  std::string_view level = logging::kInfo;
  std::string line;
  switch (e.kind) {
    case K::kHandshakeSent:
      switch (e.cause) {
        case C::kNoSession:
          line = "gửi bắt tay tới " + ep;
          break;
        case C::kSessionExpired:
          line = "phiên với " + ep + " đã hết hạn, bắt tay lại";
          break;
        case C::kRekey:
          return {};
        case C::kUnresponsive:
          line = fmt::format("{} không gửi gì về sau {} giây, bắt tay lại", ep,
                             Seconds(wireguard::kKeepaliveTimeout + wireguard::kRekeyTimeout));
          break;
        case C::kEndpointChanged:
          line = "chuyển sang " + ep + ", gửi bắt tay";
          break;
      }
      break;
    case K::kHandshakeRetry:
      line = fmt::format("{} chưa trả lời bắt tay sau {} giây, gửi lại (lần {})", ep,
                         Seconds(wireguard::kRekeyTimeout), e.attempts);
      break;
    case K::kHandshakeGaveUp:
      level = logging::kWarn;
      line = fmt::format("ngừng bắt tay với {} sau {} lần gửi không có trả lời, bỏ {} gói đang chờ",
                         ep, e.attempts + 1, e.dropped);
      break;
    case K::kHandshakeComplete:
      if (e.cause == C::kRekey && e.attempts == 0) return {};
      level = logging::kOk;
      line = "bắt tay thành công với " + ep;
      break;
    case K::kHandshakeAnswered:
      line = "trả lời bắt tay từ " + ep;
      break;
    case K::kKeysZeroed:
      level = logging::kWarn;
      line = fmt::format("không có phiên mới với {} sau {} giây, đã xoá khoá phiên", ep,
                         Seconds(3 * wireguard::kRejectAfterTime));
      break;
    case K::kCookieReceived:
      line = ep + " đang quá tải, bắt tay lại với cookie";
      break;
    case K::kCount:
      return {};
  }
  line = "WireGuard: " + line;
  if (r.suppressed > 0) line += fmt::format(" (thêm {} lần tương tự)", r.suppressed);
  return {level, line};
}

}  // namespace

wireguard::Logger NewTunnelLogger(logging::RingLogger* log) {
  wireguard::Logger l;
  if (!log) return l;
  l.dropped = [log](const wireguard::DropReport& r) {
    log->Add(DropIsWarning(r.reason) ? logging::kWarn : logging::kInfo, "warp", TunnelDropLine(r));
  };
  l.peer = [log](const wireguard::PeerReport& r) {
    auto [level, line] = TunnelPeerLine(r);
    if (!level.empty()) log->Add(level, "warp", line);
  };
  return l;
}

util::Result<TunnelTrace> probeTunnelTrace(std::stop_token stop, netstack::Net& net,
                                           runtime::Runtime& rt,
                                           std::chrono::steady_clock::time_point deadline) {
  const std::string resolver(kPrimaryResolver);
  const std::string host(kResolverHostName);
  // Whatever the name would resolve to, the connection goes through the
  // tunnel to the resolver's address on 443; the name only goes into TLS
  // (SNI and certificate check) and the Host header.
  auto sock = net.DialSocket(stop, resolver + ":443");
  if (!sock) {
    // The stop says only that it came; the deadline says whether it was
    // the time.
    if (stop.stop_requested()) {
      util::Error why = std::chrono::steady_clock::now() >= deadline ? util::DeadlineExceededError()
                                                                     : util::CanceledError();
      return util::Error::Wrap("dial tcp " + resolver + ":443", why);
    }
    return sock.error();
  }
  auto bridge = LoopbackBridge::Start(rt.Io(), *sock);
  if (!bridge) return bridge.error();

  util::HttpRequest req;
  req.url = "https://" + host + std::string(tracepage::kPath);
  req.connectTo = {fmt::format("{}:443:127.0.0.1:{}", host, (*bridge)->Port())};
  req.totalTimeout = kProbeExchange;
  req.maxBody = kMaxTunnelTraceBody;
  req.stop = stop;
  req.deadline = deadline;
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  (*bridge)->Close();
  if (err) return err;
  if (resp.status != 200) return util::Errorf("HTTP {}", resp.status);
  auto kv = tracepage::ParseBody(resp.body);
  if (kv["ip"].empty()) return util::Error::New("phản hồi trace không có IP");
  return TunnelTrace{kv["warp"], kv["ip"]};
}

EmbeddedEngine::EmbeddedEngine(logging::RingLogger* log, std::filesystem::path accountPath,
                               PortRule portRule, runtime::Runtime* rt)
    : log_(log),
      accountPath_(std::move(accountPath)),
      portRule_(std::move(portRule)),
      ownRt_(rt ? nullptr : std::make_unique<runtime::Runtime>()),
      rt_(rt ? rt : ownRt_.get()) {}

EmbeddedEngine::~EmbeddedEngine() { (void)Disconnect({}); }

util::Result<Status> EmbeddedEngine::Connect(std::stop_token stop, int proxyPort) {
  (void)Disconnect(stop);
  const int port = portRule_(proxyPort);

  auto acc = LoadOrRegisterWarpAccount(stop, accountPath_, log_);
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

  const std::vector<std::string> candidates = ResolveCandidateEndpoints(stop, &account, rt_);

  if (log_) {
    log_->Info("warp", "Khởi tạo hầm WireGuard user-space 1.1.1.1 (reserved={} · addr={})...",
               util::FormatBytes(account.Reserved), account.AddressV4);
  }

  // lwIP and the device's reads run on a strand of the runtime's I/O pool.
  auto stack = netstack::CreateNetstack(addrs, dns, kTunnelMTU, rt_->Io().get_executor());
  if (!stack) return util::Error::Wrap("khởi tạo netstack thất bại", stack.error());
  std::shared_ptr<netstack::Device> tun = stack->device;
  std::shared_ptr<netstack::Net> tnet = stack->net;

  // The device tells the ring log why it drops packets and how its
  // handshakes go; a misbehaving endpoint is otherwise only a time-out.
  wireguard::DeviceOptions wgOpts;
  wgOpts.logger = NewTunnelLogger(log_);
  // Once connected, the device's own timers tell when the endpoint stops
  // answering, and the failover moves the peer on.
  auto failover =
      std::make_shared<Failover>(*rt_, [this](const FailoverAction& a) { onFailover(a); });
  wgOpts.on_peer_event = [failover](const wireguard::PeerReport& r) {
    using K = wireguard::PeerEventKind;
    const bool dead = r.event.kind == K::kHandshakeGaveUp ||
                      (r.event.kind == K::kHandshakeSent &&
                       r.event.cause == wireguard::HandshakeCause::kUnresponsive);
    if (dead) {
      failover->PathDead();
    } else if (r.event.kind == K::kHandshakeComplete && r.endpoint.addr.IsValid()) {
      failover->HandshakeComplete(r.endpoint.ToString());
    }
  };
  // Read on the stack's strand: each decrypted packet goes into lwIP on the
  // same thread, with no queue or hand-off in between.
  wgOpts.executor = stack->executor;
  auto wg =
      std::make_shared<wireguard::Device>(tun, NewWarpUDPBind(account.Reserved), std::move(wgOpts));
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
    if (stop.stop_requested()) {
      wg->Close();
      return util::CanceledError();
    }
    if (i > 0) {
      if (util::Error err =
              wg->IpcSet(fmt::format("public_key={}\nendpoint={}\n", *peerHex, cand))) {
        last = err;
        continue;
      }
    }
    runtime::Deadline probeLimit(rt_->Io(), stop, kProbeLimit);
    auto probe = probeTunnelTrace(probeLimit.Token(), *tnet, *rt_, probeLimit.At());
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
  proxy::LocalProxyOptions proxyOpts;
  proxyOpts.executor = rt_->Io().get_executor();
  auto srv = proxy::StartLocalProxyServer(port, tnet->Dialer(), pac, std::move(proxyOpts));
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
    peerHex_ = *peerHex;
    failover_ = failover;
    tunnelDown_ = false;
  }
  if (newerPAC) server->SetPACScript(*newerPAC);
  failover->Start(FailoverWalk(candidates, endpoint));
  if (log_) {
    log_->Ok("warp", "WireGuard 1.1.1.1 thông tuyến qua {} (warp={} · IP={} · 127.0.0.1:{})",
             endpoint, trace.Warp, trace.IP, port);
  }
  return ConnectedStatus(port, endpoint);
}

util::Error EmbeddedEngine::Disconnect(std::stop_token) {
  std::shared_ptr<proxy::LocalProxyServer> srv;
  std::shared_ptr<wireguard::Device> wg;
  std::shared_ptr<netstack::Device> tun;
  std::shared_ptr<Failover> failover;
  {
    std::lock_guard lk(mu_);
    failover = std::move(failover_);
    peerHex_.clear();
    tunnelDown_ = false;
    srv = std::move(proxySrv_);
    wg = std::move(wgDev_);
    tun = std::move(tunDev_);
    tnet_.reset();
    endpoint_.clear();
    connected_ = false;
  }
  // First, so that no endpoint walk touches the device while it closes.
  if (failover) failover->Close();
  if (srv) (void)srv->Close();
  srv.reset();
  if (wg) {
    wg->Close();  // closes the transport and the packet device too
  } else if (tun) {
    (void)tun->Close();
  }
  return {};
}

util::Result<Status> EmbeddedEngine::GetStatus(std::stop_token) {
  std::lock_guard lk(mu_);
  Status s;
  // Connected but no endpoint answers: the proxy still listens and the
  // failover keeps trying, yet nothing gets through.
  const bool down = connected_ && tunnelDown_;
  s.Connected = connected_ && !down;
  s.State = down ? "Reconnecting" : connected_ ? "Connected" : "Disconnected";
  s.Mode = "WarpProxy";
  s.ProxyPort = port_ == 0 ? portRule_(0) : port_;
  s.Registered = account_.has_value();
  if (s.Connected) s.RawStatus = "Built-in WireGuard -> " + endpoint_;
  return s;
}

util::Result<InstallInfo> EmbeddedEngine::Detect(std::stop_token) {
  InstallInfo info;
  info.Installed = true;
  info.CLIPath = "built-in";
  info.Version = "Built-in WG";
  info.ServiceRunning = true;
  return info;
}

util::Error EmbeddedEngine::Install(std::stop_token, ProgressFunc progress) {
  if (progress) progress(InstallProgress{"done", 100, "Lõi WireGuard 1.1.1.1 đã tích hợp sẵn"});
  return {};
}

util::Error EmbeddedEngine::DisableTrayAutostart() { return {}; }

util::Result<Settings> EmbeddedEngine::EnsureProxyMode(std::stop_token, int proxyPort) {
  return Settings{"WarpProxy", portRule_(proxyPort), ""};
}

util::Result<Settings> EmbeddedEngine::GetSettings(std::stop_token) {
  std::lock_guard lk(mu_);
  return Settings{"WarpProxy", port_ == 0 ? portRule_(0) : port_, ""};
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

namespace dovrelinth::warp {

void EmbeddedEngine::SetStatusListener(std::function<void()> listener) {
  std::lock_guard lk(listenerMu_);
  statusListener_ = std::move(listener);
}

void EmbeddedEngine::notifyStatus() {
  std::lock_guard lk(listenerMu_);
  if (statusListener_) statusListener_();
}

void EmbeddedEngine::onFailover(const FailoverAction& a) {
  std::shared_ptr<wireguard::Device> wg;
  std::string peerHex;
  {
    std::lock_guard lk(mu_);
    wg = wgDev_;
    peerHex = peerHex_;
  }
  if (!wg) return;
  if (a.rebind) {
    if (util::Error err = wg->Rebind(); err && log_)
      log_->Warn("warp", "Không mở lại được cổng UDP của hầm WireGuard: {}", err);
  }
  if (!a.moveTo.empty()) {
    // Same peer, same keys and reserved bytes: only the endpoint changes,
    // and the device starts a handshake there at once.
    (void)wg->IpcSet(fmt::format("public_key={}\nendpoint={}\n", peerHex, a.moveTo));
  }
  if (a.silentRound && a.round == 1 && log_) {
    log_->Warn("warp",
               "Không endpoint Cloudflare WARP nào phản hồi, hầm WireGuard tạm ngắt; tự thử lại "
               "sau {} giây...",
               std::chrono::duration_cast<std::chrono::seconds>(*a.silentRound).count());
  }
  if (!a.movedTo.empty() && log_) {
    if (a.movedTo == a.movedFrom)
      log_->Ok("warp", "Endpoint {} phản hồi trở lại, hầm WireGuard thông tuyến", a.movedTo);
    else
      log_->Ok("warp", "Endpoint {} không phản hồi, đã chuyển WireGuard sang {}", a.movedFrom,
               a.movedTo);
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || wgDev_ != wg) return;  // switched off meanwhile
    if (!a.movedTo.empty() && endpoint_ != a.movedTo) {
      endpoint_ = a.movedTo;
      changed = true;
    }
    if (a.tunnelUp) {
      tunnelDown_ = !*a.tunnelUp;
      changed = true;
    }
  }
  if (changed) notifyStatus();
}

}  // namespace dovrelinth::warp
