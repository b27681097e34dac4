/*
 * Checks how candidate WARP endpoints are ordered and looked up, and how the WARP UDP bind
 * rewrites message headers. Candidates are resolved with no account, with accounts holding odd
 * address forms, with a runtime whose pool runs the lookup, and with an injected lookup that hangs
 * until stopped. The bind is opened on loopback and sends to a plain UDP socket that reads the raw
 * wire bytes. Received datagrams go to a collector that the test thread drains in order, and
 * errors for wrong families, hostnames, foreign endpoint types and closed sockets are checked too.
 */
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "io_thread.h"
#include "util/asio.h"
#include "warp/bind.h"
#include "warp/endpoints.h"
#include "runtime/runtime.h"
#include "wireguard/udp_bind.h"

namespace dovrelinth::warp {
namespace {

using Strings = std::vector<std::string>;

TEST(CandidateEndpoints, FixedOrderWithoutDuplicates) {
  const std::stop_token bg;
  // With no account, the three built-in addresses come first on 2408, followed by the first of
  // them on 500, 4500 and 1701.
  EXPECT_EQ(ResolveCandidateEndpoints(bg, nullptr),
            (Strings{"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
                     "162.159.192.1:500", "162.159.192.1:4500", "162.159.192.1:1701"}));

  struct Case {
    const char* name;
    std::string v4, host;
    Strings want;
  };
  // Lookups here stay on this machine: numeric hosts, localhost, or an IPv6
  // literal that has no IPv4 answer (a failed lookup).
  const Case cases[] = {
      {"built-in address first, lookup fails",
       "162.159.195.1",
       "[::1]:2408",
       {"162.159.195.1:2408", "162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:500",
        "162.159.195.1:4500", "162.159.195.1:1701"}},
      {"address with port, then lookup answers",
       " 192.0.2.10:2408 ",
       "localhost:2408",
       {"192.0.2.10:2408", "127.0.0.1:2408", "162.159.192.1:2408", "162.159.193.1:2408",
        "162.159.195.1:2408", "192.0.2.10:500", "192.0.2.10:4500", "192.0.2.10:1701"}},
      {"IPv6 endpoint contributes nothing; duplicate from lookup listed once",
       "[2606:4700:d0::a29f:c001]:2408",
       "162.159.193.1",
       {"162.159.193.1:2408", "162.159.192.1:2408", "162.159.195.1:2408", "162.159.193.1:500",
        "162.159.193.1:4500", "162.159.193.1:1701"}},
      {"IPv4-mapped address counts as IPv4",
       "[::ffff:198.51.100.3]:0",
       "",
       {"198.51.100.3:2408", "162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
        "198.51.100.3:500", "198.51.100.3:4500", "198.51.100.3:1701"}},
      {"bracketed address without a port",
       "[198.51.100.9]",
       "",
       {"198.51.100.9:2408", "162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408",
        "198.51.100.9:500", "198.51.100.9:4500", "198.51.100.9:1701"}},
      {"IPv6 without brackets contributes nothing",
       "2606:4700:d0::a29f:c001",
       "",
       {"162.159.192.1:2408", "162.159.193.1:2408", "162.159.195.1:2408", "162.159.192.1:500",
        "162.159.192.1:4500", "162.159.192.1:1701"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpAccount a;
    a.EndpointV4 = c.v4;
    a.EndpointHost = c.host;
    EXPECT_EQ(ResolveCandidateEndpoints(bg, &a), c.want);
  }
}

// With the process's runtime the lookup is blocking work on its pool; the
// addresses found come right after the account's own.
TEST(Endpoints, NameLookupRunsOnTheRuntime) {
  runtime::Runtime rt;
  const std::stop_token bg;
  WarpAccount a;
  a.EndpointV4 = "162.159.192.9:2408";
  a.EndpointHost = "localhost:2408";
  const auto got = ResolveCandidateEndpoints(bg, &a, &rt);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "162.159.192.9:2408");
  EXPECT_EQ(got[1], "127.0.0.1:2408");
}

// A resolver that does not answer holds the candidates only until a stop,
// which ends the wait at once with the candidates known without it.
TEST(Endpoints, StopEndsAHangingNameLookup) {
  runtime::Runtime rt;
  struct Hang {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> asked{false};
  };
  // Held by shared pointer, so the lookup, which may still be blocked on a pool worker after the
  // call returns, keeps its state alive.
  auto hang = std::make_shared<Hang>();
  WarpAccount a;
  a.EndpointV4 = "162.159.192.9:2408";
  a.EndpointHost = "engage.example:2408";
  std::stop_source stop;
  // Stops only after the lookup has started and another 100 ms have passed, so the stop arrives
  // while the call is waiting on it.
  std::thread stopper([&] {
    while (!hang->asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = testing::ResolveCandidateEndpointsWith(
      stop.get_token(), &a, &rt, [hang](const std::string&) -> std::vector<std::string> {
        hang->asked = true;
        std::unique_lock lk(hang->mu);
        // Blocks until released or for 20 s, far beyond the 2500 ms the test allows, so only the
        // stop can end the call in time.
        hang->cv.wait_for(lk, std::chrono::seconds(20), [&] { return hang->released; });
        return {"192.0.2.44"};
      });
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  {
    std::lock_guard lk(hang->mu);
    hang->released = true;
  }
  hang->cv.notify_all();
  // The lookup's own limit is 3 s.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "162.159.192.9:2408");
  for (const auto& c : got) EXPECT_EQ(c.find("192.0.2.44"), std::string::npos) << c;
}

// A plain UDP socket on loopback standing in for the WARP service.
struct Peer {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which Addr reads back.
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string Addr() { return "127.0.0.1:" + std::to_string(sock.local_endpoint().port()); }
  std::vector<std::uint8_t> Receive() {
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    const std::size_t n = sock.receive_from(asio::buffer(buf), from);
    return {buf.begin(), buf.begin() + n};
  }
};

using Bytes = std::vector<std::uint8_t>;

// What a bind hands over on its executor.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Bytes, wireguard::EndpointPtr>> got;

  // Copies each datagram before queueing it, so the stored bytes do not depend on the span after
  // the call. The mutex guards the queue against the test thread.
  wireguard::DatagramHandler Handler() {
    return [this](std::span<std::uint8_t> d, const wireguard::EndpointPtr& from) {
      std::lock_guard lk(mu);
      got.emplace_back(Bytes(d.begin(), d.end()), from);
      cv.notify_all();
    };
  }
  // Waits up to 20 s for the oldest datagram and returns nothing on timeout, which the caller
  // reports as "nothing received".
  std::optional<std::pair<Bytes, wireguard::EndpointPtr>> Next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return !got.empty(); }))
      return std::nullopt;
    auto front = std::move(got.front());
    got.pop_front();
    return front;
  }
};

TEST(WarpBind, StampsOutgoingAndClearsIncomingMessages) {
  testsupport::IoThread io;  // outlives the bind
  Received received;
  // The three values are the reserved bytes the bind writes into outgoing messages, as the table
  // below shows.
  auto bind = NewWarpUDPBind({12, 34, 56});
  EXPECT_EQ(bind->BatchSize(), 1);
  EXPECT_FALSE(bind->SetMark(7));
  // The handler is set before Open, so datagrams that arrive right after opening have a
  // destination.
  bind->ReceiveOn(io.Executor(), received.Handler());
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_GT(opened->port, 0);
  EXPECT_EQ(bind->Open(0).error().Message(), "bind is already open");

  Peer peer;
  auto ep = bind->ParseEndpoint(peer.Addr());
  ASSERT_TRUE(ep.ok());
  // IPv4 only: WARP's endpoints are reached over it.
  auto v6 = bind->ParseEndpoint("[::1]:2408");
  ASSERT_TRUE(v6.ok());
  const Bytes probe{4, 0, 0, 0};
  const std::array<std::span<const std::uint8_t>, 1> probes{std::span<const std::uint8_t>(probe)};
  // An IPv6 endpoint parses, but Send fails because only an IPv4 socket is opened.
  EXPECT_EQ(bind->Send(probes, **v6).Message(), "no IPv6 socket for [::1]:2408");

  struct Case {
    Bytes in, wire;
  };
  // Messages of type 1 to 4 with at least four bytes have bytes 1 to 3 replaced by 12, 34, 56. A
  // three-byte message, type 0 and type 5 go out unchanged.
  const Case out[] = {
      {{1, 0, 0, 0, 9}, {1, 12, 34, 56, 9}},
      {{4, 0, 0, 0}, {4, 12, 34, 56}},
      {{1, 0, 0}, {1, 0, 0}},              // too short
      {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}},  // not a WireGuard message type
      {{5, 0, 0, 0}, {5, 0, 0, 0}},
  };
  for (const Case& c : out) {
    Bytes buf = c.in;
    std::array<std::span<const std::uint8_t>, 1> bufs{std::span<const std::uint8_t>(buf)};
    ASSERT_FALSE(bind->Send(bufs, **ep));
    EXPECT_EQ(peer.Receive(), c.wire);
    EXPECT_EQ(buf, c.in) << "the caller's buffer is never changed";
  }

  // Incoming messages of the same types have bytes 1 to 3 cleared to zero before the handler sees
  // them. Type 6 and a three-byte message are passed on as received.
  const Case in[] = {
      {{4, 12, 34, 56, 7}, {4, 0, 0, 0, 7}},
      {{2, 1, 1, 1}, {2, 0, 0, 0}},
      {{6, 1, 1, 1}, {6, 1, 1, 1}},
      {{3, 1, 1}, {3, 1, 1}},
  };
  const asio::ip::udp::endpoint bindAddr(asio::ip::address_v4::loopback(), opened->port);
  for (const Case& c : in) {
    peer.sock.send_to(asio::buffer(c.in), bindAddr);
    auto r = received.Next();
    ASSERT_TRUE(r) << "nothing received";
    EXPECT_EQ(r->first, c.wire);
    const wireguard::EndpointPtr& from = r->second;
    ASSERT_TRUE(from);
    // The sender appears as the destination of the endpoint handed over, and no source address is
    // recorded.
    EXPECT_EQ(from->DstToString(), peer.Addr());
    EXPECT_EQ(from->SrcToString(), "");
    EXPECT_FALSE(from->SrcIP().IsValid());
  }

  // Closed, it frees its port at once; twice is harmless.
  EXPECT_FALSE(bind->Close());
  EXPECT_FALSE(bind->Close());

  Bytes buf{1, 0, 0, 0};
  std::array<std::span<const std::uint8_t>, 1> one{std::span<const std::uint8_t>(buf)};
  // Sending through a closed bind yields an error that IsNetClosed recognises.
  EXPECT_TRUE(wireguard::IsNetClosed(bind->Send(one, **ep)));
  // Closed, it opens again, on the same port.
  auto again = bind->Open(opened->port);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(bind->Close());
}

TEST(WarpBind, EndpointsAndTheirErrors) {
  testsupport::IoThread io;  // outlives the bind
  auto bind = NewWarpUDPBind({0, 0, 0});
  // Hostnames are refused; only numeric addresses parse.
  EXPECT_FALSE(bind->ParseEndpoint("engage.cloudflareclient.com:2408").ok());
  auto v6 = bind->ParseEndpoint("[2606:4700::1]:2408");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->DstToString(), "[2606:4700::1]:2408");
  auto v4 = bind->ParseEndpoint("162.159.192.1:2408");
  ASSERT_TRUE(v4.ok());
  // 2408 is 0x0968, so after the four address bytes the port is written low byte first.
  EXPECT_EQ((*v4)->DstToBytes(), (Bytes{162, 159, 192, 1, 0x68, 0x09}));
  EXPECT_EQ((*v4)->DstIP().ToString(), "162.159.192.1");

  bind->ReceiveOn(io.Executor(), [](std::span<std::uint8_t>, const wireguard::EndpointPtr&) {});
  ASSERT_TRUE(bind->Open(0).ok());
  // An endpoint of the generic UDP type is refused by this bind, even though its address is valid.
  wireguard::UdpEndpoint other(wireguard::AddrPort::Parse("127.0.0.1:9").value());
  Bytes buf{1, 0, 0, 0};
  std::array<std::span<const std::uint8_t>, 1> one{std::span<const std::uint8_t>(buf)};
  EXPECT_EQ(bind->Send(one, other).Message(), "endpoint type does not correspond with bind type");
  EXPECT_FALSE(bind->Close());
}

}  // namespace
}  // namespace dovrelinth::warp
