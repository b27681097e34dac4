#include "netstack/core.h"

#include <atomic>
#include <cstring>
#include <future>

#include "netstack/tcp_conn.h"
#include "platform/env.h"
#include "wireguard/tun.h"

extern "C" {
#include "lwip/dns.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

void dv_lwip_dns_reset(void);
}

namespace dovrelinth::netstack::detail {
namespace {

// lwIP keeps its state in globals: one stack per process at a time, and
// lwIP itself is initialised once.
std::mutex g_mu;
bool g_running = false;
Core* g_core = nullptr;  // the running stack; read on its network thread
std::once_flag g_lwip_once;
std::atomic<std::uint64_t> g_lookup_ids{1};

// Queue bounds. Beyond them packets are dropped (inbound) or the stack is
// told to retry later (outbound), as a real interface's rings would.
constexpr std::size_t kMaxOutPackets = 2048;
constexpr std::size_t kOutResumeBelow = 512;
constexpr std::size_t kMaxInPackets = 4096;
constexpr std::size_t kMaxPacket = 65535;

// The heap is trimmed this long after at least this much buffered data was
// freed: once per burst of closes, not once per close.
constexpr std::size_t kTrimAfterBytes = 4 << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);

// Received data held unread beyond which no receive window grows.
constexpr std::size_t kWindowGrowthBudget = 16 << 20;

}  // namespace

util::Result<std::shared_ptr<Core>> Core::Start(const Options& opts) {
  if (!opts.executor) return util::Error::New("netstack: no executor to run on");
  if (opts.local.empty()) return util::Error::New("netstack: no local address");
  if (opts.mtu < 576 || opts.mtu > 65535)
    return util::Errorf("netstack: MTU {} out of range (576..65535)", opts.mtu);
  {
    std::lock_guard lk(g_mu);
    if (g_running) return util::Error::New("netstack: a stack is already running in this process");
    g_running = true;
  }
  std::call_once(g_lwip_once, [] { lwip_init(); });

  std::shared_ptr<Core> c(new Core(opts.executor));
  c->timer_.emplace(c->strand_);
  c->trim_timer_.emplace(c->strand_);
  c->mtu_ = opts.mtu;
  // Nothing touches lwIP now: the previous stack has shut down.
  dv_lwip_dns_reset();
  dns_init();

  ip4_addr_t v4{}, mask{}, gw{};
  int v6_count = 0;
  for (const auto& a : opts.local) {
    if (IP_IS_V4(&a) && !c->has_v4_) {
      v4 = *ip_2_ip4(&a);
      c->has_v4_ = true;
    }
  }
  IP4_ADDR(&mask, 255, 255, 255, 255);
  netif_add(&c->netif_, &v4, &mask, &gw, c.get(), &Core::NetifInit, ip_input);
  for (const auto& a : opts.local) {
    if (IP_IS_V6(&a) && v6_count < LWIP_IPV6_NUM_ADDRESSES) {
      netif_ip6_addr_set(&c->netif_, v6_count, ip_2_ip6(&a));
      netif_ip6_addr_set_state(&c->netif_, v6_count, IP6_ADDR_PREFERRED);
      ++v6_count;
      c->has_v6_ = true;
    }
  }
  netif_set_default(&c->netif_);
  netif_set_link_up(&c->netif_);
  netif_set_up(&c->netif_);

  for (std::size_t i = 0; i < opts.dns.size() && i < DNS_MAX_SERVERS; ++i)
    dns_setserver(static_cast<u8_t>(i), &opts.dns[i]);
  c->dns_addrtype_ = c->has_v4_ && c->has_v6_ ? LWIP_DNS_ADDRTYPE_IPV4_IPV6
                     : c->has_v6_             ? LWIP_DNS_ADDRTYPE_IPV6
                                              : LWIP_DNS_ADDRTYPE_IPV4;
  g_core = c.get();

  c->keep_ = c;
  c->Post([] {});  // arms lwIP's timers
  return c;
}

Core::~Core() { Close(); }

bool Core::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Core::Close() {
  std::lock_guard close_lk(close_mu_);
  std::future<void> shut;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      shut = shut_down_.get_future();
      // Runs after everything posted before it; nothing can be posted after.
      asio::post(strand_, [this] { Shutdown(); });
    }
  }
  // Bounded, so that an executor that no longer runs cannot hang the caller.
  if (shut.valid() && !OnNetworkThread()) shut.wait_for(std::chrono::seconds(5));
}

void Core::Shutdown() {
  std::vector<struct pbuf*> pending_in;
  {
    std::lock_guard lk(in_mu_);
    in_closed_ = true;
    pending_in.swap(in_);
  }
  for (auto* p : pending_in) pbuf_free(p);

  auto aborted = util::Error::FromCode(make_error_code(asio::error::operation_aborted),
                                       "netstack: network closed");
  auto conns = std::move(conns_);
  for (const auto& c : conns) c->Abort(aborted);
  held_acks_.clear();
  auto lookups = std::move(lookups_);
  for (auto& [id, done] : lookups) done(LookupOutcome{aborted, {}});
  auto fns = std::move(at_shutdown_);
  for (auto& fn : fns) fn();

  // Connections already handed back to lwIP (closing, TIME_WAIT) go too, so
  // that the next stack starts empty. Their resets are still sent.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  dv_lwip_dns_reset();
  netif_set_down(&netif_);
  netif_remove(&netif_);
  g_core = nullptr;
  stopped_ = true;
  timer_->cancel();
  trim_timer_->cancel();
  if (released_ >= kTrimAfterBytes) platform::ReleaseFreeMemory();

  // The reader gets what is queued (the resets), then the closed error.
  {
    std::lock_guard lk(out_mu_);
    out_closed_ = true;
  }
  out_cv_.notify_all();
  {
    std::lock_guard lk(g_mu);
    g_running = false;
  }
  shut_down_.set_value();
  // Handlers still queued hold a plain pointer: let go only after them.
  asio::post(strand_, [keep = std::move(keep_)] {});
}

err_t Core::NetifInit(struct netif* nif) {
  auto* self = static_cast<Core*>(nif->state);
  nif->name[0] = 'd';
  nif->name[1] = 'v';
  nif->mtu = static_cast<u16_t>(self->mtu_);
  nif->output = &Core::Output4;
  nif->output_ip6 = &Core::Output6;
  nif->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

err_t Core::Output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<Core*>(nif->state)->Emit(p);
}

err_t Core::Output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  return static_cast<Core*>(nif->state)->Emit(p);
}

bool Core::SetPacketSink(std::function<void(std::span<const std::uint8_t>)> sink) {
  std::lock_guard lk(sink_mu_);
  sink_ = std::move(sink);
  return true;
}

err_t Core::Emit(struct pbuf* p) {
  if (p->tot_len > static_cast<u16_t>(mtu_)) return ERR_OK;  // cannot leave; dropped
  {
    std::lock_guard lk(sink_mu_);
    if (sink_) {
      // Straight to the tunnel from lwIP's buffer: segments and ACKs are
      // single pbufs; anything chained is flattened first.
      if (p->next == nullptr) {
        sink_(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p->payload), p->len));
      } else {
        emit_buf_.resize(p->tot_len);
        pbuf_copy_partial(p, emit_buf_.data(), p->tot_len, 0);
        sink_(emit_buf_);
      }
      return ERR_OK;
    }
  }
  std::vector<std::uint8_t> buf;
  {
    std::lock_guard lk(out_mu_);
    if (out_closed_) return ERR_OK;
    if (out_.size() >= kMaxOutPackets) {
      // TCP keeps the segment and sends it again when kicked.
      out_refused_ = true;
      return ERR_MEM;
    }
    if (!out_free_.empty()) {
      buf = std::move(out_free_.back());
      out_free_.pop_back();
    }
  }
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  bool wake;
  {
    std::lock_guard lk(out_mu_);
    wake = out_.empty();
    out_.push_back(std::move(buf));
  }
  if (wake) out_cv_.notify_one();
  return ERR_OK;
}

util::Result<std::size_t> Core::ReadPacket(std::span<std::uint8_t> buf) {
  std::vector<std::uint8_t> pkt;
  bool kick = false;
  {
    std::unique_lock lk(out_mu_);
    out_cv_.wait(lk, [&] { return out_closed_ || !out_.empty(); });
    if (out_.empty()) return wireguard::ErrPacketDeviceClosed();
    pkt = std::move(out_.front());
    out_.pop_front();
    if (out_refused_ && out_.size() < kOutResumeBelow) {
      out_refused_ = false;
      kick = true;
    }
  }
  std::size_t n = std::min(pkt.size(), buf.size());
  std::memcpy(buf.data(), pkt.data(), n);
  {
    std::lock_guard lk(out_mu_);
    if (out_free_.size() < kMaxOutPackets) out_free_.push_back(std::move(pkt));
  }
  if (kick) Post([this] { KickOutput(); });
  return n;
}

void Core::KickOutput() {
  for (const auto& c : conns_) c->Output();
}

util::Error Core::WritePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return {};  // not an IP packet; dropped
  // pbufs come from the C heap (MEM_LIBC_MALLOC), so making one here, off
  // the network thread, touches no shared lwIP state.
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return {};
  std::memcpy(p->payload, packet.data(), packet.size());
  if (OnNetworkThread()) {
    // A transport reading on the stack's own strand: straight in, with no
    // queue and no hand-off to another thread.
    if (stopped_) {
      pbuf_free(p);
      return wireguard::ErrPacketDeviceClosed();
    }
    {
      std::lock_guard lk(in_mu_);
      if (!in_.empty()) {
        // Keep the order of packets queued from other threads.
        in_.push_back(p);
        p = nullptr;
      }
    }
    if (p) {
      TakeIn(p);
      // The transport reads a burst in one go on this strand: the ACKs
      // held back go out once it is in, after the reading handler.
      if (!held_acks_.empty() && !held_acks_posted_) {
        held_acks_posted_ = true;
        Post([this] {
          held_acks_posted_ = false;
          SendHeldAcks();
        });
      }
    } else {
      DrainInbound();
    }
    ArmTimers();
    return {};
  }
  bool post = false;
  {
    std::lock_guard lk(in_mu_);
    if (in_closed_) {
      pbuf_free(p);
      return wireguard::ErrPacketDeviceClosed();
    }
    if (in_.size() >= kMaxInPackets) {
      pbuf_free(p);
      return {};
    }
    in_.push_back(p);
    if (!in_posted_) post = in_posted_ = true;
  }
  if (post && !Post([this] { DrainInbound(); })) {
    return wireguard::ErrPacketDeviceClosed();
  }
  return {};
}

void Core::DrainInbound() {
  {
    std::lock_guard lk(in_mu_);
    draining_.swap(in_);  // both keep their capacity from batch to batch
    in_posted_ = false;
  }
  for (auto* p : draining_) TakeIn(p);
  draining_.clear();
  SendHeldAcks();
}

void Core::TakeIn(struct pbuf* p) {
  holding_acks_ = true;
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  holding_acks_ = false;
}

void Core::SendHeldAcks() {
  // By index: a connection that sends its ACK registers no other.
  for (std::size_t i = 0; i < held_acks_.size(); ++i) held_acks_[i]->SendHeldAck();
  held_acks_.clear();
}

void Core::ArmTimers() {
  if (stopped_) return;
  u32_t ms = sys_timeouts_sleeptime();
  if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) ms = 1000;
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // lwIP counts in whole milliseconds, so the same deadline comes out up to
  // one earlier from call to call; this runs for every packet, and moving
  // the timer costs a system call, so only a really earlier one moves it.
  if (timer_armed_ && at + std::chrono::milliseconds(2) >= timer_at_) return;
  timer_armed_ = true;
  timer_at_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed earlier or stopping
    timer_armed_ = false;
    if (!g_core) return;
    sys_check_timeouts();
    ArmTimers();
  });
}

bool Core::WindowsMayGrow() const { return buffered_ < kWindowGrowthBudget; }

void Core::Dropped(std::size_t bytes) {
  Unbuffered(bytes);
  released_ += bytes;
  if (released_ < kTrimAfterBytes || trim_armed_ || stopped_) return;
  trim_armed_ = true;
  trim_timer_->expires_after(kTrimDelay);
  trim_timer_->async_wait([this](const boost::system::error_code& ec) {
    trim_armed_ = false;
    if (ec) return;  // stopping
    released_ = 0;
    platform::ReleaseFreeMemory();
  });
}

void Core::Lookup(const std::string& name, Completion<LookupOutcome> done, std::uint64_t* id_out) {
  ip_addr_t addr;
  std::uint64_t id = g_lookup_ids.fetch_add(1);
  if (id_out) *id_out = id;
  err_t err = dns_gethostbyname_addrtype(name.c_str(), &addr, &Core::DnsFound,
                                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)),
                                         dns_addrtype_);
  if (err == ERR_OK) {
    done(LookupOutcome{{}, {addr}});
  } else if (err == ERR_INPROGRESS) {
    lookups_.emplace(id, std::move(done));
  } else {
    done(LookupOutcome{util::Errorf("lookup {}: {}", name,
                                    err == ERR_ARG ? "invalid name" : "too many pending lookups"),
                       {}});
  }
}

void Core::CancelLookup(std::uint64_t id, util::Error why) {
  auto it = lookups_.find(id);
  if (it == lookups_.end()) return;
  auto done = std::move(it->second);
  lookups_.erase(it);
  done(LookupOutcome{std::move(why), {}});
}

void Core::DnsFound(const char* name, const ip_addr_t* addr, void* arg) {
  Core* self = g_core;
  if (!self) return;
  auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(arg));
  auto it = self->lookups_.find(id);
  if (it == self->lookups_.end()) return;  // given up on already
  auto done = std::move(it->second);
  self->lookups_.erase(it);
  if (!addr) {
    done(LookupOutcome{util::Errorf("lookup {}: no such host", name), {}});
  } else {
    done(LookupOutcome{{}, {*addr}});
  }
}

}  // namespace dovrelinth::netstack::detail
