#pragma once
// The running stack: lwIP with one point-to-point interface, the network
// thread every lwIP call is made on, and the two packet queues that connect
// the interface to the packet device. Internal to the netstack module.
#include "util/asio.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "netstack/completion.h"
#include "util/error.h"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
}

namespace dovrelinth::netstack::detail {

class TcpConn;

struct LookupOutcome {
  util::Error err;
  std::vector<ip_addr_t> addrs;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  struct Options {
    std::vector<ip_addr_t> local;  // at least one
    std::vector<ip_addr_t> dns;
    int mtu = 1280;
    // Where lwIP runs, on a strand of it. Required: the stack has no
    // thread of its own.
    asio::any_io_executor executor;
  };
  // Brings up lwIP on the executor. One stack per process at a time.
  static util::Result<std::shared_ptr<Core>> Start(const Options& opts);
  ~Core();

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs fn on the network thread, never inline. Called from a thread of
  // the executor, fn runs on that thread once its current work is done
  // rather than waking another one: a hand-off between threads costs more
  // than the work. False (and fn dropped) once closed.
  template <typename F>
  bool Post(F&& fn) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    asio::defer(strand_, [self = this, fn = std::forward<F>(fn)]() mutable {
      fn();
      self->ArmTimers();
    });
    return true;
  }
  // Runs fn(true) on the network thread (as Post does), or fn(false) at once
  // on the calling thread when the stack is closed (so that fn can fail what
  // it carries).
  template <typename F>
  void PostOr(F&& fn) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        asio::defer(strand_, [self = this, fn = std::forward<F>(fn)]() mutable {
          fn(true);
          self->ArmTimers();
        });
        return;
      }
    }
    fn(false);
  }
  // Aborts every connection, empties the stack and ends its work on the
  // executor. Idempotent; waits for that (bounded) unless called on the
  // network thread.
  void Close();
  bool Closed() const;
  // "The network thread": the strand every lwIP call runs on.
  bool OnNetworkThread() const { return strand_.running_in_this_thread(); }
  const asio::strand<asio::any_io_executor>& Executor() const { return strand_; }

  // The packet device side (any thread).
  util::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf);
  util::Error WritePacket(std::span<const std::uint8_t> packet);
  // Outgoing packets go to sink on the network thread from now on (see
  // wireguard::PacketDevice::SetPacketSink).
  bool SetPacketSink(std::function<void(std::span<const std::uint8_t>)> sink);
  int Mtu() const { return mtu_; }

  // Network thread only.
  void AddConn(const std::shared_ptr<TcpConn>& c) { conns_.insert(c); }
  void RemoveConn(const std::shared_ptr<TcpConn>& c) { conns_.erase(c); }
  // Resolves name with the stack's DNS servers; done gets the addresses.
  void Lookup(const std::string& name, Completion<LookupOutcome> done, std::uint64_t* id_out);
  void CancelLookup(std::uint64_t id, util::Error why);
  // Received data that connections hold unread: taken in, read out, or
  // dropped unread by a connection that closed. Once enough has been
  // dropped, shortly after the burst, the heap's free memory goes back to
  // the system.
  void Buffered(std::size_t bytes) { buffered_ += bytes; }
  void Unbuffered(std::size_t bytes) { buffered_ -= std::min(bytes, buffered_); }
  void Dropped(std::size_t bytes);
  // Receive windows may grow only while the data held unread is below a
  // budget: readers that keep up hold little, so only stalled ones count, and
  // many of them must not make every new connection's window costly too (as
  // the kernel stops growing buffers under memory pressure).
  bool WindowsMayGrow() const;
  // While a burst of packets is taken in, connections hold back the ACKs
  // lwIP would send at once and register here; each sends one when the
  // burst is in (TcpConn::BeforeInput).
  bool HoldingAcks() const { return holding_acks_; }
  void HoldAck(std::shared_ptr<TcpConn> c) { held_acks_.push_back(std::move(c)); }
  // Registers something to close when the stack shuts down.
  void AtShutdown(std::function<void()> fn) { at_shutdown_.push_back(std::move(fn)); }

  bool HasV4() const { return has_v4_; }
  bool HasV6() const { return has_v6_; }

 private:
  explicit Core(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
  static err_t NetifInit(struct netif* nif);
  static err_t Output4(struct netif* nif, struct pbuf* p, const ip4_addr_t* dst);
  static err_t Output6(struct netif* nif, struct pbuf* p, const ip6_addr_t* dst);
  static void DnsFound(const char* name, const ip_addr_t* addr, void* arg);
  err_t Emit(struct pbuf* p);
  void DrainInbound();
  void TakeIn(struct pbuf* p);  // one packet into lwIP, its ACKs held
  void SendHeldAcks();
  void KickOutput();
  void ArmTimers();
  void Shutdown();  // network thread

  // Immutable after Start.
  int mtu_ = 1280;
  bool has_v4_ = false;
  bool has_v6_ = false;

  asio::strand<asio::any_io_executor> strand_;
  std::optional<asio::steady_timer> timer_;
  // The stack keeps itself alive until Shutdown has run on the executor
  // (handlers already queued hold a plain pointer).
  std::shared_ptr<Core> keep_;
  std::promise<void> shut_down_;
  bool timer_armed_ = false;
  bool stopped_ = false;  // network thread: Shutdown has run
  std::chrono::steady_clock::time_point timer_at_{};
  std::optional<asio::steady_timer> trim_timer_;
  bool trim_armed_ = false;
  std::size_t released_ = 0;  // since the heap was last trimmed
  std::size_t buffered_ = 0;

  mutable std::mutex mu_;  // guards closed_ and the Post/Close handshake
  bool closed_ = false;
  std::mutex close_mu_;  // serialises Close

  // Packets from the stack to the packet device.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::vector<std::vector<std::uint8_t>> out_free_;
  bool out_closed_ = false;
  bool out_refused_ = false;  // the stack was told to wait; kick it when drained

  // Where outgoing packets go when not queued for ReadPacket. Held while a
  // packet is handed over, so that clearing it waits for that to end.
  std::mutex sink_mu_;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  std::vector<std::uint8_t> emit_buf_;  // network thread: a chained packet, flattened

  // Packets from the packet device to the stack.
  std::mutex in_mu_;
  std::vector<struct pbuf*> in_;
  bool in_posted_ = false;
  bool in_closed_ = false;

  // Network thread only.
  struct netif netif_ {};
  std::set<std::shared_ptr<TcpConn>> conns_;
  std::vector<struct pbuf*> draining_;  // the batch DrainInbound takes in
  bool holding_acks_ = false;
  bool held_acks_posted_ = false;
  std::vector<std::shared_ptr<TcpConn>> held_acks_;
  std::map<std::uint64_t, Completion<LookupOutcome>> lookups_;
  std::vector<std::function<void()>> at_shutdown_;
  std::uint8_t dns_addrtype_ = 0;
};

}  // namespace dovrelinth::netstack::detail
