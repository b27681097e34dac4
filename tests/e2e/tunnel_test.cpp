// Our WireGuard device and TCP/IP stack against a real peer: wireguard-go
// in a network namespace, with a web server and a DNS server behind it.
#include <openssl/evp.h>

#include <future>

#include <gtest/gtest.h>

#include "harness.h"
#include "net/timeout.h"
#include "netstack/netstack.h"
#include "util/asio.h"
#include "wireguard/device.h"
#include "wireguard/udp_bind.h"

namespace dovrelinth {
namespace {

using namespace std::chrono_literals;

const std::string kNetnsWhy = e2e::EnterPrivateNetns();
constexpr const char* kOurEndpoint = "192.168.77.1:51999";

struct HttpResult {
  std::string error;  // empty when the exchange completed
  std::string head;   // status line and headers
  std::string body;   // small bodies only
  std::size_t body_len = 0;
  std::string body_sha256;  // hex
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  auto pos = head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return {};
  pos += name.size() + 4;
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

// HTTP/1.0 GET through the tunnel: the server closes after the body.
asio::awaitable<HttpResult> HttpGet(netstack::Net& net, std::string addr, std::string path) {
  HttpResult res;
  std::string network = "tcp";
  auto dial = net.DialContext(network, addr);
  auto s = co_await dovrelinth::net::WithTimeout(std::move(dial), 120s);
  if (!s) {
    res.error = s.error().Message();
    co_return res;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: test\r\n\r\n";
  auto w = co_await (*s)->Write(asio::buffer(req));
  if (w.ec) {
    res.error = "write: " + w.ec.message();
    co_return res;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(65536, '\0');
  bool in_body = false;
  for (;;) {
    auto r = co_await (*s)->ReadSome(asio::buffer(buf));
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      res.error = "read: " + r.ec.message();
      co_return res;
    }
    std::string_view chunk(buf.data(), r.n);
    if (!in_body) {
      res.head.append(chunk);
      auto end = res.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      chunk = std::string_view(res.head).substr(end + 4);
      std::string rest(chunk);
      res.head.resize(end + 2);
      in_body = true;
      chunk = rest;
      EVP_DigestUpdate(md.get(), rest.data(), rest.size());
      res.body_len += rest.size();
      if (res.body.size() < 65536) res.body.append(rest);
      continue;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    res.body_len += chunk.size();
    if (res.body.size() < 65536) res.body.append(chunk);
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    res.body_sha256 += hex[digest[i] >> 4];
    res.body_sha256 += hex[digest[i] & 15];
  }
  co_return res;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNetnsWhy.empty()) GTEST_SKIP() << kNetnsWhy;
    std::string priv, pub;
    if (!e2e::WgPeer::GenerateKeys(&priv, &pub)) GTEST_SKIP() << "wg (wireguard-tools) unavailable";
    priv_hex_ = priv;
    auto why = peer_.Up(pub, kOurEndpoint);
    if (!why.empty()) GTEST_SKIP() << "no WireGuard peer: " << why;
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (wg_) wg_->Close();
    if (ns_.net) ns_.net->Close();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    peer_.Down();
  }

  void StartTunnel(std::shared_ptr<wireguard::Clock> clock = nullptr, int keepalive = 25) {
    auto ns =
        netstack::CreateNetstack({"10.99.0.2", "fd99::2"}, {"10.99.0.1"}, 1280, io_.get_executor());
    ASSERT_TRUE(ns) << ns.error();
    ns_ = *ns;
    wireguard::DeviceOptions opts;
    opts.clock = std::move(clock);
    // As the program runs it: the socket is read on the stack's strand.
    opts.executor = ns_.executor;
    wg_ = std::make_unique<wireguard::Device>(
        ns_.device, std::shared_ptr<wireguard::Bind>(wireguard::NewUdpBind()), std::move(opts));
    std::string conf = "private_key=" + priv_hex_ +
                       "\nlisten_port=51999\npublic_key=" + peer_.PublicKeyHex() +
                       "\nendpoint=" + peer_.Endpoint() +
                       "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=" +
                       std::to_string(keepalive) + "\n";
    auto err = wg_->IpcSet(conf);
    ASSERT_FALSE(err) << err;
    err = wg_->Up();
    ASSERT_FALSE(err) << err;
  }

  HttpResult Get(const std::string& addr, const std::string& path) {
    return asio::co_spawn(io_, HttpGet(*ns_.net, addr, path), asio::use_future).get();
  }

  void ExpectBig(const HttpResult& r, std::size_t n) {
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.head.substr(8, 4), " 200") << r.head;
    EXPECT_EQ(r.body_len, n);
    EXPECT_EQ(r.body_sha256, HeaderValue(r.head, "X-Content-SHA256"));
  }

  e2e::WgPeer peer_;
  std::string priv_hex_;
  // Before the stack and the device: their timers and sockets belong to it
  // and must go first.
  asio::io_context io_;
  netstack::Netstack ns_;
  std::unique_ptr<wireguard::Device> wg_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
};

TEST_F(TunnelTest, HandshakeThenGetsByAddressAndByName) {
  StartTunnel();
  auto r = Get("10.99.0.1:80", "/");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.body, "hello from the peer\n");
  EXPECT_GT(peer_.LatestHandshake(), 0);

  // web.test exists only in the peer's DNS server, reached through the tunnel.
  auto byname = Get("web.test:80", "/cdn-cgi/trace");
  ASSERT_EQ(byname.error, "");
  EXPECT_NE(byname.body.find("ip=10.99.0.2\n"), std::string::npos) << byname.body;
}

TEST_F(TunnelTest, HundredMegabyteDownloadMatchesItsChecksum) {
  StartTunnel();
  ExpectBig(Get("10.99.0.1:80", "/big?n=104857600"), 104857600);
}

TEST_F(TunnelTest, FiftyParallelConnections) {
  StartTunnel();
  std::vector<std::future<HttpResult>> futs;
  for (int i = 0; i < 50; ++i)
    futs.push_back(
        asio::co_spawn(io_, HttpGet(*ns_.net, "10.99.0.1:80", "/big?n=262144"), asio::use_future));
  for (auto& f : futs) ExpectBig(f.get(), 262144);
}

TEST_F(TunnelTest, TrafficResumesAfterThePeerRestarts) {
  StartTunnel();
  ASSERT_EQ(Get("10.99.0.1:80", "/").error, "");
  ASSERT_TRUE(peer_.Restart());
  // The new peer knows no session: ours notices the silence and handshakes.
  auto r = Get("10.99.0.1:80", "/");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.body, "hello from the peer\n");
  EXPECT_GT(peer_.LatestHandshake(), 0);
}

TEST_F(TunnelTest, TrafficResumesAfterOurAddressChanges) {
  StartTunnel();
  ASSERT_EQ(Get("10.99.0.1:80", "/").error, "");
  // A download runs while the machine moves to another address (a new
  // lease): the old one goes away, the new one comes a moment later.
  auto big =
      asio::co_spawn(io_, HttpGet(*ns_.net, "10.99.0.1:80", "/big?n=67108864"), asio::use_future);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(e2e::MustRun({"ip", "addr", "del", "192.168.77.1/24", "dev", "dvv0"}));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(e2e::MustRun({"ip", "addr", "add", "192.168.77.5/24", "dev", "dvv0"}));
  ExpectBig(big.get(), 67108864);
  // New connections too; the peer now sees us at the new address.
  auto r = Get("10.99.0.1:80", "/cdn-cgi/trace");
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.body.find("ip=10.99.0.2\n"), std::string::npos) << r.body;
}

TEST_F(TunnelTest, PeerStartsTheHandshake) {
  StartTunnel(nullptr, 0);  // no keepalive: we stay silent
  EXPECT_EQ(peer_.LatestHandshake(), 0);
  EXPECT_TRUE(peer_.Ping("10.99.0.2"));  // answered by our stack
  EXPECT_GT(peer_.LatestHandshake(), 0);
}

TEST_F(TunnelTest, KeysRotateUnderTraffic) {
  // 60x time: a new handshake every two seconds of real time.
  StartTunnel(wireguard::ScaledClock(60), 0);
  ExpectBig(Get("10.99.0.1:80", "/big?n=1048576"), 1048576);
  long first = peer_.LatestHandshake();
  ASSERT_GT(first, 0);
  auto until = std::chrono::steady_clock::now() + 60s;
  long last = first;
  int rounds = 0;
  while (last <= first && std::chrono::steady_clock::now() < until) {
    ExpectBig(Get("10.99.0.1:80", "/big?n=4194304"), 4194304);
    last = peer_.LatestHandshake();
    ++rounds;
  }
  EXPECT_GT(last, first) << "no new handshake after " << rounds << " downloads";
  ExpectBig(Get("10.99.0.1:80", "/big?n=4194304"), 4194304);
}

}  // namespace
}  // namespace dovrelinth
