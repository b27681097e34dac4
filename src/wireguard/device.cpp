#include "util/asio.h"

#include "wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/core.h"
#include "wireguard/event_log.h"
#include "wireguard/uapi.h"

namespace dovrelinth::wireguard {

namespace {
// The least the timer sleeps once it has looked, so that a deadline
// the clock's rounding puts a hair in the past can never make it spin.
constexpr auto kMinTimerSleep = std::chrono::milliseconds(1);

std::optional<Time> earliest(std::optional<Time> a, std::optional<Time> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool earlier(std::optional<Time> a, std::optional<Time> than) { return a && (!than || *a < *than); }
}  // namespace

struct Device::Impl final : Sink {
  std::shared_ptr<PacketDevice> tun;
  std::shared_ptr<Bind> bind;
  Logger log;
  std::function<void(const PeerReport&)> on_peer_event;
  std::shared_ptr<Clock> clock;
  std::unique_ptr<EventLog> events;  // drops and peer events, rate-limited
  std::unique_ptr<Core> core;

  std::mutex ipc_mu;  // serialises IpcSet, Up and Close
  // Atomics, so that IpcGet and IsClosed never wait for a reconfiguration
  // (which may be waiting for the transport to close on the executor).
  std::atomic<bool> up{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint16_t> listen_port{0};  // configured
  std::atomic<std::uint16_t> bound_port{0};   // actual, while up
  std::atomic<std::uint32_t> fwmark{0};

  asio::any_io_executor ex;  // the sockets are read and the timer runs here; may be empty

  bool pushed = false;                 // the packet device hands its packets to onPacket
  std::vector<std::uint8_t> push_buf;  // onPacket's: one call at a time
  std::atomic<bool> stopping{false};
  // One timer at the earliest deadline, on a strand of its own. Its
  // handlers check `alive` (cleared there by Close) before they touch the
  // device, which may be gone when a late one runs.
  std::optional<asio::strand<asio::any_io_executor>> timer_strand;
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> timer_wake_posted{false};
  std::vector<std::uint8_t> timer_scratch;
  std::atomic<int> send_errors{0};

  // --- Sink ---
  void SendToNetwork(std::span<const std::uint8_t> d, const Endpoint& to) override {
    const std::span<const std::uint8_t> one[1] = {d};
    util::Error err = bind->Send(one, to);
    if (err && !IsNetClosed(err) && send_errors.fetch_add(1) % 1000 == 0)
      log.Errorf("failed to send to {}: {}", to.DstToString(), err.Message());
  }
  void WriteToTunnel(std::span<const std::uint8_t> packet) override {
    util::Error err = tun->Write(packet);
    if (err && !err.Is(kPacketDeviceClosed))
      log.Errorf("failed to write packet: {}", err.Message());
  }
  void OnPeerEvent(const PeerEvent& e, const Endpoint* endpoint) override {
    if (on_peer_event) {
      PeerReport r;
      r.event = e;
      if (endpoint) r.endpoint = AddrPort{endpoint->DstIP(), endpoint->DstPort()};
      on_peer_event(r);
    }
    if (events->Peer(e, endpoint)) wakeTimer();
  }
  void OnEarlierDeadline() override { wakeTimer(); }

  // Runs the timers at once and re-arms: a deadline earlier than the armed
  // one has appeared (or an event waits to be told).
  void wakeTimer() {
    if (!timer_strand || timer_wake_posted.exchange(true)) return;
    asio::post(*timer_strand, [this, alive = alive] {
      if (!*alive) return;
      timer_wake_posted = false;
      runTimers();
    });
  }
  void dropped(DropReason reason, const Endpoint* from) {
    if (events->Dropped(reason, from)) wakeTimer();
  }

  // --- receiving ---
  // A datagram read on the executor. Both sockets may be read at once on a
  // pool of threads, so the scratch space is per thread.
  void onDatagram(std::span<std::uint8_t> d, const EndpointPtr& from) {
    if (stopping) return;
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < core->BufferSize()) scratch.resize(core->BufferSize());
    if (auto reason = core->HandleDatagram(d, from, scratch)) dropped(*reason, from.get());
  }

  // A packet from the packet device's own thread: encrypted and sent there,
  // with no queue or thread in between.
  void onPacket(std::span<const std::uint8_t> packet) {
    if (stopping || packet.empty() || packet.size() > std::size_t(core->MTU())) return;
    if (push_buf.size() < core->BufferSize()) push_buf.resize(core->BufferSize());
    std::memcpy(push_buf.data() + kTransportHeaderSize, packet.data(), packet.size());
    if (auto reason = core->HandlePacket(push_buf, packet.size())) dropped(*reason, nullptr);
  }

  // On the timer strand: runs what has expired and arms the timer at the
  // earliest deadline (of the core or the event log), or leaves it unarmed
  // when there is none.
  void runTimers() {
    if (stopping || !up) return;
    core->Tick(timer_scratch);
    events->Flush();
    auto next = nextDeadline();
    for (;;) {
      // Timers armed from now on before `next` are reported; one armed
      // while the first look ran was not, so look again.
      core->ScheduleTick(next);
      auto again = nextDeadline();
      if (!earlier(again, next)) break;
      next = again;
    }
    if (!next) {
      timer->cancel();
      return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double, std::nano>(
            double((*next - clock->Now()).count()) / std::max(clock->Rate(), 1e-9)));
    timer->expires_after(std::max<std::chrono::nanoseconds>(left, kMinTimerSleep));
    timer->async_wait([this, alive = alive](const boost::system::error_code& ec) {
      if (ec || !*alive) return;  // re-armed, or closing
      runTimers();
    });
  }

  std::optional<Time> nextDeadline() const {
    return earliest(core->NextDeadline(), events->NextFlush());
  }

  util::Error openBind() {
    auto r = bind->Open(listen_port);
    if (!r) return r.error();
    bound_port = r->port;
    if (fwmark != 0) (void)bind->SetMark(fwmark);
    return {};
  }

  // Once this returns no timer handler touches the device: the last one
  // that could runs on the strand before the barrier below.
  void stopTimer() {
    if (!timer_strand) return;  // never had an executor to run on
    if (ExecutorStopped(ex)) {
      *alive = false;
      timer->cancel();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto there = done->get_future();
    asio::post(*timer_strand, [this, done, alive = alive] {
      *alive = false;
      timer->cancel();
      done->set_value();
    });
    // Bounded, for an executor that no longer runs; then nothing runs there.
    if (there.wait_for(std::chrono::seconds(2)) != std::future_status::ready) *alive = false;
  }

  void closeBind() { (void)bind->Close(); }
};

Device::Device(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->tun = std::move(tun);
  impl_->bind = std::move(bind);
  impl_->log = std::move(opts.logger);
  impl_->on_peer_event = std::move(opts.on_peer_event);
  impl_->clock = opts.clock ? std::move(opts.clock) : SystemClock();
  impl_->events = std::make_unique<EventLog>(impl_->log, impl_->clock);
  impl_->core = std::make_unique<Core>(impl_->clock, *impl_, impl_->tun->MTU());
  impl_->ex = std::move(opts.executor);
  // Without an executor the device can still be configured; Up refuses.
  if (impl_->ex) {
    impl_->timer_strand.emplace(asio::make_strand(impl_->ex));
    impl_->timer.emplace(*impl_->timer_strand);
    Impl* d = impl_.get();
    impl_->bind->ReceiveOn(impl_->ex, [d](std::span<std::uint8_t> dgram, const EndpointPtr& from) {
      d->onDatagram(dgram, from);
    });
  }
  impl_->timer_scratch.resize(impl_->core->BufferSize());
}

Device::~Device() { Close(); }

bool Device::IsClosed() const { return impl_->closed; }

util::Error Device::Up() {
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed) return util::Error::New("device closed");
  if (d.up) return {};
  if (!d.ex) return util::Error::New("wireguard: no executor to run on");
  if (auto err = d.openBind()) return err;
  d.stopping = false;
  d.core->SetRunning(true);
  d.push_buf.resize(d.core->BufferSize());
  if (!d.tun->SetPacketSink([&d](std::span<const std::uint8_t> p) { d.onPacket(p); })) {
    // Nothing could be sent: stay down rather than look up and be mute.
    d.stopping = true;
    d.core->SetRunning(false);
    d.closeBind();
    return util::Error::New("wireguard: the packet device cannot hand its packets over");
  }
  d.pushed = true;
  d.up = true;
  d.wakeTimer();
  d.log.Verbosef("device up, UDP port {}", d.bound_port);
  // Peers that keep the path open start their handshake right away.
  std::vector<std::uint8_t> scratch(d.core->BufferSize());
  for (auto& p : d.core->Peers()) {
    bool keepalive = false;
    {
      std::lock_guard plk(p->mu);
      keepalive = p->timers.PersistentKeepalive().count() > 0 && p->endpoint;
    }
    if (keepalive) d.core->SendKeepalive(p, scratch);
  }
  return {};
}

util::Error Device::Rebind() {
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed || !d.up) return {};
  const std::uint16_t configured = d.listen_port.load();
  d.closeBind();
  // The port we had first, so that nothing changes for the peer where the
  // port is still ours; any port otherwise.
  d.listen_port = d.bound_port.load();
  util::Error err = d.openBind();
  if (err && configured == 0) {
    d.listen_port = 0;
    err = d.openBind();
  }
  d.listen_port = configured;
  if (err) return err;
  d.log.Verbosef("transport reopened, UDP port {}", d.bound_port.load());
  return {};
}

void Device::Close() {
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed) return;
  d.closed = true;
  d.stopping = true;
  d.core->SetRunning(false);
  d.stopTimer();
  d.closeBind();
  if (d.pushed) (void)d.tun->SetPacketSink(nullptr);
  d.pushed = false;
  (void)d.tun->Close();
  d.up = false;
  // Forget every key now rather than when the last reference goes.
  d.core->RemoveAllPeers();
  d.core->SetPrivateKey(nullptr);
  d.events->Flush(true);  // what was held back still gets told
  d.log.Verbosef("device closed");
}

util::Error Device::IpcSet(std::string_view config) {
  Impl& d = *impl_;
  auto parsed = ParseConfig(config);
  if (!parsed) return parsed.error();
  ConfigChange& c = *parsed;

  std::lock_guard lk(d.ipc_mu);
  if (d.closed) return IpcError(kIpcErrorIO, "device closed");

  // Everything that can fail is checked before anything changes.
  std::vector<EndpointPtr> endpoints(c.peers.size());
  for (std::size_t i = 0; i < c.peers.size(); ++i) {
    if (!c.peers[i].endpoint) continue;
    auto ep = d.bind->ParseEndpoint(*c.peers[i].endpoint);
    if (!ep)
      return IpcError(kIpcErrorInvalid, fmt::format("failed to set endpoint {}: {}",
                                                    *c.peers[i].endpoint, ep.error().Message()));
    endpoints[i] = *ep;
  }
  if (c.listen_port && *c.listen_port != d.listen_port) {
    const std::uint16_t old = d.listen_port.load();
    const std::uint16_t prev_bound = d.bound_port.load();
    d.listen_port = *c.listen_port;
    if (d.up) {
      d.closeBind();
      if (auto err = d.openBind()) {
        // Back to the port we had, so that the peer still reaches us.
        d.listen_port = prev_bound;
        (void)d.openBind();
        d.listen_port = old;
        return IpcError(kIpcErrorPortInUse,
                        fmt::format("failed to set listen_port: {}", err.Message()));
      }
    }
  }
  if (c.fwmark) {
    d.fwmark = *c.fwmark;
    (void)d.bind->SetMark(d.fwmark);
  }
  if (c.private_key) d.core->SetPrivateKey(c.private_key->IsZero() ? nullptr : &*c.private_key);
  if (c.replace_peers) d.core->RemoveAllPeers();

  const auto own = d.core->PublicKeyOf();
  std::vector<std::uint8_t> scratch(d.core->BufferSize());
  for (std::size_t i = 0; i < c.peers.size(); ++i) {
    const PeerChange& pc = c.peers[i];
    if (own && *own == pc.public_key) continue;  // a peer cannot be ourselves
    if (pc.remove) {
      d.core->RemovePeer(pc.public_key);
      continue;
    }
    PeerPtr peer =
        pc.update_only ? d.core->FindPeer(pc.public_key) : d.core->AddPeer(pc.public_key);
    if (!peer) continue;
    if (pc.preshared_key) d.core->SetPresharedKey(*peer, *pc.preshared_key);
    if (pc.replace_allowed_ips) d.core->ClearAllowedIps(*peer);
    for (const auto& prefix : pc.allowed_ips) d.core->AddAllowedIp(peer, prefix);
    if (endpoints[i]) d.core->SetEndpoint(peer, endpoints[i], scratch);
    if (pc.persistent_keepalive_interval)
      d.core->SetPersistentKeepalive(peer, std::chrono::seconds(*pc.persistent_keepalive_interval),
                                     scratch);
  }
  return {};
}

std::string Device::IpcGet() const {
  Impl& d = *impl_;
  std::string out;
  out += fmt::format("listen_port={}\n", d.up ? d.bound_port.load() : d.listen_port.load());
  if (d.fwmark != 0) out += fmt::format("fwmark={}\n", d.fwmark.load());
  for (const auto& p : d.core->Peers()) {
    std::string endpoint;
    std::chrono::system_clock::time_point hs{};
    std::int64_t keepalive = 0;
    {
      std::lock_guard lk(p->mu);
      if (p->endpoint) endpoint = p->endpoint->DstToString();
      hs = p->last_handshake;
      keepalive =
          std::chrono::duration_cast<std::chrono::seconds>(p->timers.PersistentKeepalive()).count();
    }
    out += fmt::format("public_key={}\nprotocol_version=1\n", HexKey(p->public_key.data()));
    if (!endpoint.empty()) out += fmt::format("endpoint={}\n", endpoint);
    const auto since = hs.time_since_epoch();
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", sec.count(),
                       nsec.count());
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->tx_bytes.load(), p->rx_bytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    for (const auto& a : d.core->AllowedIpsOf(*p))
      out += fmt::format("allowed_ip={}\n", a.ToString());
  }
  return out;
}

}  // namespace dovrelinth::wireguard
