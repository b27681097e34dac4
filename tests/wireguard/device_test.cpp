// Two devices over loopback UDP with in-memory packet devices.
#include "util/asio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "io_thread.h"
#include "test_util.h"
#include "wireguard/device.h"

namespace dovrelinth::wireguard {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The options with the executor the device runs on, as the program hands in
// its runtime's; one handed in already stays.
DeviceOptions On(testsupport::IoThread& io, DeviceOptions opts = {}) {
  if (!opts.executor) opts.executor = io.Executor();
  return opts;
}

int boundPort(const Device& d) {
  const std::string get = d.IpcGet();
  auto pos = get.find("listen_port=");
  return std::stoi(get.substr(pos + 12));
}

// Two devices over loopback UDP, each on an in-memory packet device: a sends
// 10.0.0.0/24 to b, and b takes 10.0.0.1 from a.
template <typename TunB = MemoryTun>
struct DevicePair {
  explicit DevicePair(DeviceOptions opts_a = {}, DeviceOptions opts_b = {})
      : a(tun_a, NewUdpBind(), On(io, std::move(opts_a))),
        b(tun_b, NewUdpBind(), On(io, std::move(opts_b))) {}

  // Configures both and brings them up, b first, so that a knows its port.
  ::testing::AssertionResult Up() {
    if (auto err = b.IpcSet("private_key=" + kb.PrivHex() + "\nlisten_port=0\npublic_key=" +
                            ka.PubHex() + "\nallowed_ip=10.0.0.1/32\n"))
      return ::testing::AssertionFailure() << "b: " << err;
    if (auto err = b.Up()) return ::testing::AssertionFailure() << "b up: " << err;
    const int port_b = boundPort(b);
    if (port_b <= 0) return ::testing::AssertionFailure() << "b is up on no port";
    if (auto err = a.IpcSet("private_key=" + ka.PrivHex() + "\npublic_key=" + kb.PubHex() +
                            "\nendpoint=127.0.0.1:" + std::to_string(port_b) +
                            "\nallowed_ip=10.0.0.0/24\n"))
      return ::testing::AssertionFailure() << "a: " << err;
    if (auto err = a.Up()) return ::testing::AssertionFailure() << "a up: " << err;
    return ::testing::AssertionSuccess();
  }

  testsupport::IoThread io;  // outlives the devices
  KeyPair ka = NewKeys();
  KeyPair kb = NewKeys();
  std::shared_ptr<MemoryTun> tun_a = std::make_shared<MemoryTun>();
  std::shared_ptr<TunB> tun_b = std::make_shared<TunB>();
  Device a;
  Device b;
};

TEST(Device, TwoDevicesExchangePacketsOverLoopbackUdp) {
  DevicePair pair;
  auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
  ASSERT_TRUE(pair.Up());

  const Packet p = Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 1000);
  EXPECT_TRUE(tun_a->Inject(p));
  auto got = tun_b->WaitDelivered(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);

  // b answers the handshake a started, then sends on the confirmed session.
  const Packet back = Ipv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 1300, 0x5a);
  EXPECT_TRUE(tun_b->Inject(back));
  auto got_back = tun_a->WaitDelivered(20s);
  ASSERT_TRUE(got_back);
  EXPECT_EQ(*got_back, back);

  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100 + i)));
  for (int i = 0; i < 50; ++i) {
    auto g = tun_b->WaitDelivered(20s);
    ASSERT_TRUE(g) << i;
  }
  const std::string get = a.IpcGet();
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;

  a.Close();
  a.Close();  // harmless
  EXPECT_TRUE(tun_a->Closed());
  EXPECT_TRUE(a.IsClosed());
  EXPECT_TRUE(a.Up());  // a closed device does not come back
  b.Close();
}

// What a device reports to its logger, from its threads.
struct RecordingLogger {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DropReport> drops;
  std::vector<PeerReport> peers;

  Logger Make() {
    Logger l;
    l.dropped = [this](const DropReport& r) {
      std::lock_guard lk(mu);
      drops.push_back(r);
      cv.notify_all();
    };
    l.peer = [this](const PeerReport& r) {
      std::lock_guard lk(mu);
      peers.push_back(r);
      cv.notify_all();
    };
    return l;
  }
  template <typename F>
  bool WaitFor(F pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return pred(); });
  }
  bool HasPeerEvent(PeerEventKind kind) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerReport& r) { return r.event.kind == kind; });
  }
};

TEST(Device, ReportsHandshakesAndDropsToItsLogger) {
  RecordingLogger log_a, log_b;
  DevicePair pair({log_a.Make(), nullptr}, {log_b.Make(), nullptr});
  auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
  ASSERT_TRUE(pair.Up());
  const auto port_b = std::uint16_t(boundPort(b));
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  ASSERT_TRUE(tun_b->WaitDelivered(20s));

  const AddrPort at_b{V4(127, 0, 0, 1), port_b};
  ASSERT_TRUE(log_a.WaitFor([&] { return log_a.HasPeerEvent(PeerEventKind::kHandshakeComplete); }));
  {
    std::lock_guard lk(log_a.mu);
    ASSERT_GE(log_a.peers.size(), 2u);
    EXPECT_EQ(log_a.peers[0],
              (PeerReport{{PeerEventKind::kHandshakeSent, HandshakeCause::kNoSession}, at_b, 0}));
    EXPECT_EQ(
        log_a.peers[1],
        (PeerReport{{PeerEventKind::kHandshakeComplete, HandshakeCause::kNoSession}, at_b, 0}));
    EXPECT_TRUE(log_a.drops.empty());
  }
  ASSERT_TRUE(log_b.WaitFor([&] { return log_b.HasPeerEvent(PeerEventKind::kHandshakeAnswered); }));

  // Someone else sends b handshake initiations with a wrong mac1: the first
  // is reported at once with its sender, the flood behind it only counted.
  auto stranger = NewUdpBind();
  stranger->ReceiveOn(pair.io.Executor(), [](std::span<std::uint8_t>, const EndpointPtr&) {});
  auto opened = stranger->Open(0);
  ASSERT_TRUE(opened);
  auto to_b = stranger->ParseEndpoint("127.0.0.1:" + std::to_string(port_b));
  ASSERT_TRUE(to_b);
  Packet bad(kInitiationSize, 0x33);
  bad[0] = kMessageInitiation;
  bad[1] = bad[2] = bad[3] = 0;
  const std::span<const std::uint8_t> one[1] = {bad};
  ASSERT_FALSE(stranger->Send(one, **to_b));
  const AddrPort stranger_addr{V4(127, 0, 0, 1), opened->port};
  ASSERT_TRUE(log_b.WaitFor([&] { return !log_b.drops.empty(); }));
  {
    std::lock_guard lk(log_b.mu);
    EXPECT_EQ(log_b.drops, (std::vector<DropReport>{{DropReason::kInvalidMac1, stranger_addr, 0}}));
  }
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_FALSE(stranger->Send(one, **to_b));
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // within the socket's buffer
  }
  // A datagram of another kind behind the flood goes out at once; once it
  // is seen, the receiver is through the flood.
  const std::uint8_t runt[] = {4, 0, 0};
  const std::span<const std::uint8_t> marker[1] = {runt};
  ASSERT_FALSE(stranger->Send(marker, **to_b));
  ASSERT_TRUE(log_b.WaitFor([&] { return log_b.drops.size() == 2; }));
  b.Close();  // reports what it held back
  std::lock_guard lk(log_b.mu);
  ASSERT_EQ(log_b.drops.size(), 3u);  // well within the first window
  EXPECT_EQ(log_b.drops[1], (DropReport{DropReason::kMessageTooShort, stranger_addr, 0}));
  EXPECT_EQ(log_b.drops[2].reason, DropReason::kInvalidMac1);
  EXPECT_EQ(log_b.drops[2].from, stranger_addr);
  // Loopback may lose some of the flood, never add to it.
  EXPECT_GT(log_b.drops[2].suppressed, 0u);
  EXPECT_LE(log_b.drops[2].suppressed, std::uint64_t(kFlood - 1));
  (void)stranger->Close();
  a.Close();
}

// The machine's clock, counting how often the device reads it: an idle
// device has no reason to.
class CountingClock final : public Clock {
 public:
  Time Now() const override {
    ++reads;
    return real_->Now();
  }
  std::chrono::system_clock::time_point Wall() const override { return real_->Wall(); }
  double Rate() const override { return real_->Rate(); }
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<Clock> real_ = SystemClock();
};

// A UDP socket that answers nothing and records the type of each message.
class BlackHole {
 public:
  BlackHole() {
    bind_->ReceiveOn(io_.Executor(), [this](std::span<std::uint8_t> d, const EndpointPtr&) {
      std::lock_guard lk(mu_);
      types_.push_back(d.empty() ? 0 : d[0]);
      cv_.notify_all();
    });
    auto r = bind_->Open(0);
    if (!r) throw std::runtime_error(r.error().Message());
    port_ = r->port;
  }
  ~BlackHole() { (void)bind_->Close(); }
  std::string Endpoint() const { return fmt::format("127.0.0.1:{}", port_); }
  // Waits until n messages of the type arrived.
  bool WaitFor(std::uint8_t type, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout,
                        [&] { return std::count(types_.begin(), types_.end(), type) >= n; });
  }

 private:
  testsupport::IoThread io_;  // outlives the bind
  std::shared_ptr<Bind> bind_ = NewUdpBind();
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> types_;
};

TEST(Device, IdleDeviceDoesNotWakeUp) {
  BlackHole peer;
  auto clock = std::make_shared<CountingClock>();
  auto tun = std::make_shared<MemoryTun>();
  testsupport::IoThread io;
  DeviceOptions opts;
  opts.clock = clock;
  Device d(tun, NewUdpBind(), On(io, std::move(opts)));
  ASSERT_FALSE(d.IpcSet("private_key=" + NewKeys().PrivHex() +
                        "\npublic_key=" + NewKeys().PubHex() + "\nendpoint=" + peer.Endpoint() +
                        "\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_FALSE(d.Up());
  std::this_thread::sleep_for(200ms);  // past the first look at the timers
  const int before = clock->reads;
  std::this_thread::sleep_for(1500ms);
  // No timer is armed: nothing to tick, so no reason to look at the time.
  EXPECT_LE(clock->reads - before, 1);
  d.Close();
}

// What arms a timer while the device's timer sleeps with nothing to do.
struct LateTimerCase {
  const char* name;
  bool inject_packet;  // else: configure a persistent keepalive
};

class DeviceLateTimer : public ::testing::TestWithParam<LateTimerCase> {};

TEST_P(DeviceLateTimer, HandshakeRetryArmedAfterLongIdleFires) {
  BlackHole peer;
  auto tun = std::make_shared<MemoryTun>();
  // A minute of protocol time per real second.
  testsupport::IoThread io;
  DeviceOptions opts;
  opts.clock = ScaledClock(60);
  Device d(tun, NewUdpBind(), On(io, std::move(opts)));
  const std::string peer_key = NewKeys().PubHex();
  ASSERT_FALSE(d.IpcSet("private_key=" + NewKeys().PrivHex() + "\npublic_key=" + peer_key +
                        "\nendpoint=" + peer.Endpoint() + "\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_FALSE(d.Up());
  std::this_thread::sleep_for(2s);  // two minutes idle

  if (GetParam().inject_packet)
    EXPECT_TRUE(tun->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  else
    ASSERT_FALSE(d.IpcSet("public_key=" + peer_key + "\npersistent_keepalive_interval=1\n"));
  ASSERT_TRUE(peer.WaitFor(kMessageInitiation, 1, 20s));
  // Nobody answers: the retry is due REKEY_TIMEOUT later, a tenth of a
  // second of real time. Allow far more; a lost wake-up never sends it.
  EXPECT_TRUE(peer.WaitFor(kMessageInitiation, 2, 20s));
  d.Close();
}

INSTANTIATE_TEST_SUITE_P(Triggers, DeviceLateTimer,
                         ::testing::Values(LateTimerCase{"PacketSent", true},
                                           LateTimerCase{"KeepaliveConfigured", false}),
                         [](const ::testing::TestParamInfo<LateTimerCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(Device, ListenPortChangesWhileUp) {
  auto tun = std::make_shared<MemoryTun>();
  testsupport::IoThread io;
  Device d(tun, NewUdpBind(), On(io));
  ASSERT_FALSE(d.IpcSet("private_key=" + NewKeys().PrivHex() + "\n"));
  ASSERT_FALSE(d.Up());
  const int first = boundPort(d);
  // A port another socket holds is refused, and the old one stays.
  auto other = NewUdpBind();
  other->ReceiveOn(io.Executor(), [](std::span<std::uint8_t>, const EndpointPtr&) {});
  auto held = other->Open(0);
  ASSERT_TRUE(held);
  auto err = d.IpcSet(fmt::format("listen_port={}\n", held->port));
  EXPECT_TRUE(err.Is(kIpcError)) << err;
  EXPECT_EQ(boundPort(d), first);
  // A free one is taken.
  ASSERT_FALSE(other->Close());  // frees the port at once
  ASSERT_FALSE(d.IpcSet(fmt::format("listen_port={}\n", held->port)));
  EXPECT_EQ(boundPort(d), held->port);
  d.Close();
}

// Every peer event as it happens, for a host that acts on them.
struct PeerEventTap {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerReport> seen;

  std::function<void(const PeerReport&)> Make() {
    return [this](const PeerReport& r) {
      std::lock_guard lk(mu);
      seen.push_back(r);
      cv.notify_all();
    };
  }
  bool WaitFor(PeerEventKind kind, HandshakeCause cause, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return count(kind, cause) > 0; });
  }
  int count(PeerEventKind kind, std::optional<HandshakeCause> cause = std::nullopt) const {
    return int(std::count_if(seen.begin(), seen.end(), [&](const PeerReport& r) {
      return r.event.kind == kind && (!cause || r.event.cause == *cause);
    }));
  }
};

TEST(Device, TellsItsHostOfEveryUnansweredRetryAndTheGiveUp) {
  BlackHole peer;
  PeerEventTap tap;
  auto tun = std::make_shared<MemoryTun>();
  // A minute of protocol time per real second: REKEY_ATTEMPT_TIME in 1.5 s.
  DeviceOptions opts;
  opts.clock = ScaledClock(60);
  opts.on_peer_event = tap.Make();
  testsupport::IoThread io;
  Device d(tun, NewUdpBind(), On(io, std::move(opts)));
  ASSERT_FALSE(d.IpcSet("private_key=" + NewKeys().PrivHex() +
                        "\npublic_key=" + NewKeys().PubHex() + "\nendpoint=" + peer.Endpoint() +
                        "\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_FALSE(d.Up());
  EXPECT_TRUE(tun->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  ASSERT_TRUE(tap.WaitFor(PeerEventKind::kHandshakeGaveUp, HandshakeCause::kNoSession));
  d.Close();
  std::lock_guard lk(tap.mu);
  // None held back, unlike the logger's reports.
  EXPECT_EQ(tap.count(PeerEventKind::kHandshakeRetry), kMaxTimerHandshakes);
  const auto gave_up = std::find_if(tap.seen.begin(), tap.seen.end(), [](const PeerReport& r) {
    return r.event.kind == PeerEventKind::kHandshakeGaveUp;
  });
  EXPECT_EQ(gave_up->endpoint.ToString(), peer.Endpoint());
}

TEST(Device, TellsItsHostWhenDataGoesOutAndNothingComesBack) {
  PeerEventTap tap;
  DeviceOptions opts;
  opts.clock = ScaledClock(60);
  opts.on_peer_event = tap.Make();
  DevicePair pair(std::move(opts));
  auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
  ASSERT_TRUE(pair.Up());
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  ASSERT_TRUE(tun_b->WaitDelivered(20s));
  b.Close();  // the path goes silent
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  EXPECT_TRUE(tap.WaitFor(PeerEventKind::kHandshakeSent, HandshakeCause::kUnresponsive));
  a.Close();
}

TEST(Device, RebindKeepsThePortAndTheSession) {
  PeerEventTap tap;
  DeviceOptions opts;
  opts.on_peer_event = tap.Make();
  DevicePair pair(std::move(opts));
  auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
  EXPECT_FALSE(a.Rebind());  // not up yet: nothing to do
  ASSERT_TRUE(pair.Up());
  const int port = boundPort(a);
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  ASSERT_TRUE(tun_b->WaitDelivered(20s));

  ASSERT_FALSE(a.Rebind());
  EXPECT_EQ(boundPort(a), port);
  // Both ways still work on the session made before, through the new socket.
  const Packet back = Ipv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 300, 0x5a);
  EXPECT_TRUE(tun_b->Inject(back));
  auto got = tun_a->WaitDelivered(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 200)));
  ASSERT_TRUE(tun_b->WaitDelivered(20s));
  {
    std::lock_guard lk(tap.mu);
    EXPECT_EQ(tap.count(PeerEventKind::kHandshakeSent), 1);
  }
  a.Close();
  EXPECT_FALSE(a.Rebind());  // closed: harmless
  b.Close();
}

// A packet device that notes the thread each decrypted packet arrives on.
class ThreadNotingTun final : public PacketDevice {
 public:
  util::Error Write(std::span<const std::uint8_t> packet) override {
    {
      std::lock_guard lk(mu);
      writers.push_back(std::this_thread::get_id());
    }
    return inner.Write(packet);
  }
  int MTU() const override { return inner.MTU(); }
  bool SetPacketSink(PacketSink sink) override { return inner.SetPacketSink(std::move(sink)); }
  util::Error Close() override { return inner.Close(); }

  MemoryTun inner;
  std::mutex mu;
  std::vector<std::thread::id> writers;
};

std::uint64_t rxBytes(const Device& d) {
  const std::string get = d.IpcGet();
  auto pos = get.find("rx_bytes=");
  return pos == std::string::npos ? 0 : std::stoull(get.substr(pos + 9));
}

// Given an executor, the device reads its sockets and runs its timers
// there: the packets it decrypts reach the packet device on that thread, and
// keepalives go out on time with no thread of its own to send them.
TEST(Device, ReadsAndRunsItsTimersOnTheExecutorHandedIn) {
  testsupport::IoThread run;
  const std::thread::id runner = run.Id();
  {
    DeviceOptions on_io;
    on_io.executor = run.Executor();
    DevicePair<ThreadNotingTun> pair(on_io, on_io);
    auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
    const KeyPair& kb = pair.kb;
    ASSERT_TRUE(pair.Up());

    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 200 + i)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(tun_b->inner.WaitDelivered(20s)) << i;
    {
      std::lock_guard lk(tun_b->mu);
      ASSERT_EQ(tun_b->writers.size(), 20u);
      for (auto id : tun_b->writers) EXPECT_EQ(id, runner);
    }

    // Keepalives are the timer's: b hears from a again without any traffic.
    const std::uint64_t heard = rxBytes(b);
    ASSERT_FALSE(a.IpcSet("public_key=" + kb.PubHex() + "\npersistent_keepalive_interval=1\n"));
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::uint64_t now_heard = heard;
    while (now_heard < heard + 2 * kTransportMinSize && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      now_heard = rxBytes(b);
    }
    EXPECT_GE(now_heard, heard + 2 * kTransportMinSize)
        << "keepalives heard: " << now_heard - heard;

    a.Close();
    b.Close();
    EXPECT_TRUE(tun_a->Closed());
  }
  // Closed, the devices leave nothing behind on the executor: the end of
  // run would wait for it.
}

// The device owns no thread to run on: without an executor it configures,
// but does not come up, and says why.
TEST(Device, WithoutAnExecutorUpFailsAndSaysWhy) {
  auto tun = std::make_shared<MemoryTun>();
  Device d(tun, NewUdpBind());
  ASSERT_FALSE(d.IpcSet("private_key=" + NewKeys().PrivHex() + "\npublic_key=" +
                        NewKeys().PubHex() + "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/24\n"));
  util::Error err = d.Up();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wireguard: no executor to run on");
  EXPECT_FALSE(d.IsClosed());
  d.Close();
  EXPECT_TRUE(tun->Closed());
}

TEST(Device, CloseWithoutUpClosesThePacketDevice) {
  auto tun = std::make_shared<MemoryTun>();
  { Device d(tun, NewUdpBind()); }
  EXPECT_TRUE(tun->Closed());
}

// A packet device with no way to hand its packets over.
class MuteTun final : public PacketDevice {
 public:
  util::Error Write(std::span<const std::uint8_t>) override { return {}; }
  int MTU() const override { return 1420; }
  bool SetPacketSink(PacketSink) override { return false; }
  util::Error Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};
};

// Up with a packet device that cannot deliver fails, says why and leaves
// the device down: its port is free again at once.
TEST(Device, UpFailsWhenThePacketDeviceCannotHandItsPacketsOver) {
  testsupport::IoThread io;
  auto tun = std::make_shared<MuteTun>();
  Device d(tun, NewUdpBind(), On(io));
  auto probe = NewUdpBind();
  probe->ReceiveOn(io.Executor(), [](std::span<std::uint8_t>, const EndpointPtr&) {});
  auto taken = probe->Open(0);
  ASSERT_TRUE(taken) << taken.error();
  const std::uint16_t port = taken->port;
  ASSERT_FALSE(probe->Close());
  ASSERT_FALSE(
      d.IpcSet(fmt::format("private_key={}\nlisten_port={}\n", NewKeys().PrivHex(), port)));

  util::Error err = d.Up();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wireguard: the packet device cannot hand its packets over");
  EXPECT_FALSE(d.IsClosed());
  auto again = probe->Open(port);
  EXPECT_TRUE(again) << "the device still holds its port: " << again.error();
  EXPECT_FALSE(probe->Close());
  d.Close();
  EXPECT_TRUE(tun->closed);
}

// Threads of this process, where the system lists them.
std::optional<int> threadCount() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory("/proc/self/task", ec)) return std::nullopt;
  return int(std::distance(fs::directory_iterator("/proc/self/task", ec), {}));
}

// A running device, packets flowing both ways, adds no thread to the
// process: it reads, decrypts and times on the executor, and encrypts on
// the packet device's thread.
TEST(Device, RunsWithoutAThreadOfItsOwn) {
  DevicePair pair;
  auto [a, b, tun_a, tun_b] = std::tie(pair.a, pair.b, pair.tun_a, pair.tun_b);
  const auto before = threadCount();
  if (!before) GTEST_SKIP() << "no /proc/self/task to count threads in";
  ASSERT_TRUE(pair.Up());
  EXPECT_TRUE(tun_a->HasSink());
  EXPECT_TRUE(tun_a->Inject(Ipv4Packet(V4(10, 0, 0, 1), V4(10, 0, 0, 2), 100)));
  ASSERT_TRUE(tun_b->WaitDelivered(20s));
  EXPECT_TRUE(tun_b->Inject(Ipv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 100)));
  ASSERT_TRUE(tun_a->WaitDelivered(20s));
  EXPECT_EQ(threadCount(), before);
  a.Close();
  b.Close();
  EXPECT_FALSE(tun_a->HasSink()) << "a closed device still takes packets";
}

// A transport has no thread of its own: it reads on the executor it is
// given, and opens only once it has one.
TEST(UdpBind, ReadsOnTheExecutorAndCloseEndsTheReading) {
  testsupport::IoThread io;  // outlives the bind
  std::mutex mu;
  std::condition_variable cv;
  struct Got {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port;
    std::thread::id on;
  };
  std::vector<Got> got;
  auto bind = NewUdpBind();
  auto without = bind->Open(0);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "udp bind: no executor to receive on");

  bind->ReceiveOn(io.Executor(), [&](std::span<std::uint8_t> d, const EndpointPtr& from) {
    std::lock_guard lk(mu);
    got.push_back({{d.begin(), d.end()}, from->DstPort(), std::this_thread::get_id()});
    cv.notify_all();
  });
  auto r = bind->Open(0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->port, 0);
  EXPECT_EQ(bind->BatchSize(), 1);
  EXPECT_FALSE(bind->Open(0));
  EXPECT_FALSE(bind->ParseEndpoint("example.com:1"));

  // A datagram to ourselves arrives with its sender, on the executor.
  auto to = bind->ParseEndpoint(fmt::format("127.0.0.1:{}", r->port));
  ASSERT_TRUE(to);
  const std::uint8_t msg[] = {1, 2, 3};
  const std::span<const std::uint8_t> out[1] = {msg};
  ASSERT_FALSE(bind->Send(out, **to));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].bytes, std::vector<std::uint8_t>(std::begin(msg), std::end(msg)));
    EXPECT_EQ(got[0].from_port, r->port);
    EXPECT_EQ(got[0].on, io.Id());
  }

  // Closed, the port is free at once and sending fails; twice is harmless.
  EXPECT_FALSE(bind->Close());
  EXPECT_FALSE(bind->Close());
  EXPECT_TRUE(IsNetClosed(bind->Send(out, **to)));
  auto again = bind->Open(r->port);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, r->port);
  EXPECT_FALSE(bind->Close());
  // The io thread's end waits for any read still pending: closed, there is
  // none.
  io.Join();
}

// A burst that waits in the socket while the executor is busy is taken in
// several wake-ups: every datagram arrives, in the order sent, with its own
// sender.
TEST(UdpBind, ABurstLargerThanOneWakeUpArrivesWholeInOrder) {
  testsupport::IoThread io;  // outlives the binds
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>> got;
  auto bind = NewUdpBind();
  bind->ReceiveOn(io.Executor(), [&](std::span<std::uint8_t> d, const EndpointPtr& from) {
    std::lock_guard lk(mu);
    got.emplace_back(std::vector<std::uint8_t>(d.begin(), d.end()), from->DstPort());
    cv.notify_all();
  });
  auto r = bind->Open(0);
  ASSERT_TRUE(r) << r.error();
  auto other = NewUdpBind();
  other->ReceiveOn(io.Executor(), [](std::span<std::uint8_t>, const EndpointPtr&) {});
  auto r2 = other->Open(0);
  ASSERT_TRUE(r2) << r2.error();
  auto to = bind->ParseEndpoint(fmt::format("127.0.0.1:{}", r->port));
  ASSERT_TRUE(to);

  // Hold the executor while the burst is sent, so that it all waits in the
  // socket (small ones: the system's default receive buffer must hold
  // them all); sizes vary, the sender alternates.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(io.Executor(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  constexpr int kCount = 150;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>> sent;
  for (int i = 0; i < kCount; ++i) {
    std::vector<std::uint8_t> msg(1 + (i * 37) % 200, std::uint8_t(i));
    msg[0] = std::uint8_t(i >> 8);
    const std::span<const std::uint8_t> out[1] = {msg};
    Bind& from = i % 3 == 0 ? *other : *bind;
    ASSERT_FALSE(from.Send(out, **to)) << i;
    sent.emplace_back(std::move(msg), i % 3 == 0 ? r2->port : r->port);
  }
  release.set_value();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() >= sent.size(); }))
        << got.size() << " of " << sent.size();
    EXPECT_EQ(got, sent);
  }
  EXPECT_FALSE(bind->Close());
  EXPECT_FALSE(other->Close());
  io.Join();
}

}  // namespace
}  // namespace dovrelinth::wireguard
