#pragma once
// Shared helpers for the WireGuard tests: a recording sink, an in-memory
// packet device, IPv4 packet builders and key helpers.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/core.h"
#include "wireguard/tun.h"
#include "wireguard/uapi.h"
#include "wireguard/udp_bind.h"

namespace dovrelinth::wireguard::testing {

using Packet = std::vector<std::uint8_t>;

struct KeyPair {
  PrivateKey priv;
  PublicKey pub{};
  std::string PrivHex() const { return HexKey(priv.data()); }
  std::string PubHex() const { return HexKey(pub.data()); }
};

inline KeyPair NewKeys() {
  KeyPair k;
  CryptoInit();
  GeneratePrivateKey(k.priv);
  k.pub = PublicFromPrivate(k.priv);
  return k;
}

inline IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t x[4] = {a, b, c, d};
  return IpAddr::V4(std::span<const std::uint8_t, 4>(x, 4));
}

// An IPv4 packet (protocol 17, no checksum) with the given payload size.
inline Packet Ipv4Packet(const IpAddr& src, const IpAddr& dst, std::size_t payload,
                         std::uint8_t fill = 0xab) {
  Packet p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 12);
  std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 16);
  return p;
}

// Records what a Core sends and the peer events it reports.
struct RecordingSink : Sink {
  std::mutex mu;
  std::vector<Packet> net;
  std::vector<Packet> tun;
  std::vector<PeerEvent> events;
  std::atomic<int> earlier_deadlines{0};
  void SendToNetwork(std::span<const std::uint8_t> d, const Endpoint&) override {
    std::lock_guard lk(mu);
    net.emplace_back(d.begin(), d.end());
  }
  void WriteToTunnel(std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu);
    tun.emplace_back(p.begin(), p.end());
  }
  void OnPeerEvent(const PeerEvent& e, const Endpoint*) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  void OnEarlierDeadline() override { ++earlier_deadlines; }
  std::vector<PeerEvent> TakeEvents() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  std::vector<Packet> TakeNet() {
    std::lock_guard lk(mu);
    return std::exchange(net, {});
  }
  std::vector<Packet> TakeTun() {
    std::lock_guard lk(mu);
    return std::exchange(tun, {});
  }
};

// A packet device as a user-space stack is one: the test's thread makes the
// outgoing packets and hands each to the sink at once (Inject); what the
// device delivers is queued for the test to wait on (WaitDelivered).
class MemoryTun final : public PacketDevice {
 public:
  explicit MemoryTun(int mtu = 1420) : mtu_(mtu) {}

  util::Error Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lk(mu_);
    if (closed_) return ErrPacketDeviceClosed();
    in_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }
  int MTU() const override { return mtu_; }
  bool SetPacketSink(PacketSink sink) override {
    std::lock_guard lk(sink_mu_);  // waits for a call in progress
    sink_ = std::move(sink);
    return true;
  }
  util::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  // Test side: a packet the "stack" wants sent, handed to the sink on the
  // calling thread. False when there is nobody to take it (no sink, or
  // closed): a stack would drop it.
  bool Inject(const Packet& p) {
    if (Closed()) return false;
    std::lock_guard lk(sink_mu_);  // one packet at a time
    if (!sink_) return false;
    sink_(p);
    return true;
  }
  // Test side: waits for a packet the device delivered.
  std::optional<Packet> WaitDelivered(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !in_.empty(); })) return std::nullopt;
    Packet p = std::move(in_.front());
    in_.pop_front();
    return p;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool HasSink() {
    std::lock_guard lk(sink_mu_);
    return bool(sink_);
  }

 private:
  const int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;
  bool closed_ = false;
  std::mutex sink_mu_;
  PacketSink sink_;
};

}  // namespace dovrelinth::wireguard::testing
