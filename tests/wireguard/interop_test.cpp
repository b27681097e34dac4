// Our device against the real wireguard-go, inside a private network
// namespace of this test process (so only the namespace's loopback is used).
// Skips where that is not possible (not root, no wireguard-go, no /dev/net/tun).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "io_thread.h"
#include "test_util.h"
#include "wireguard/device.h"

namespace dovrelinth::wireguard {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  // Sums big-endian 16-bit words, with the carries kept in the upper half of the 32-bit sum.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  // An odd trailing byte counts as a high byte padded with zero, e.g. bytes 01 02 03 sum to 0x0102
  // + 0x0300 = 0x0402.
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // After the carries are folded back into 16 bits, the one's complement of the sum is the
  // checksum.
  return std::uint16_t(~sum);
}

// An ICMP echo (type 8 request, 0 reply) between two IPv4 addresses.
Packet icmpEcho(const IpAddr& src, const IpAddr& dst, std::uint8_t type, std::uint16_t id,
                std::uint16_t seq, std::span<const std::uint8_t> payload) {
  Packet p = Ipv4Packet(src, dst, 8 + payload.size(), 0);
  p[9] = 1;  // ICMP
  // The header checksum covers the first 20 bytes and is computed after the protocol byte is set,
  // because changing byte 9 afterwards would invalidate it.
  const auto ipsum = checksum(p.data(), 20);
  p[10] = std::uint8_t(ipsum >> 8);
  p[11] = std::uint8_t(ipsum);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = type;
  icmp[1] = 0;
  icmp[4] = std::uint8_t(id >> 8);
  icmp[5] = std::uint8_t(id);
  icmp[6] = std::uint8_t(seq >> 8);
  icmp[7] = std::uint8_t(seq);
  std::copy(payload.begin(), payload.end(), icmp + 8);
  // Covers the 8-byte ICMP header plus payload and is stored last, after id, sequence and payload
  // are in place.
  const auto s = checksum(icmp, 8 + payload.size());
  icmp[2] = std::uint8_t(s >> 8);
  icmp[3] = std::uint8_t(s);
  return p;
}

bool isIcmp(const Packet& p, std::uint8_t type) {
  // Needs at least the 20-byte IPv4 header plus the 8-byte ICMP header before reading byte 20, the
  // ICMP type.
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == type;
}

// wg's key format.
std::string base64(Bytes key) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group gives four characters, and a short final group pads with '='; a 32-byte key
  // ends in one 2-byte group, giving 44 characters with one '='.
  for (std::size_t i = 0; i < key.size(); i += 3) {
    std::uint32_t v = std::uint32_t(key[i]) << 16;
    if (i + 1 < key.size()) v |= std::uint32_t(key[i + 1]) << 8;
    if (i + 2 < key.size()) v |= key[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < key.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < key.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The subshell makes the redirection cover a whole command list, such as the && chain in SetUp;
// callers only compare the raw status with zero.
int run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

// wireguard-go on an interface of our private namespace.
class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (run("command -v wireguard-go && command -v wg && command -v ip") != 0)
      GTEST_SKIP() << "wireguard-go, wg or ip is not installed";
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
    // unshare moves this process into the new namespace, so the forked child and every command run
    // after it live there too. Its loopback starts down and has to be brought up.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    ASSERT_EQ(run("ip link set lo up"), 0);

    // The PID keeps concurrent runs apart, and the name stays short enough for the kernel's
    // interface-name limit.
    ifname = fmt::format("dvwg{}", getpid() % 100000);
    pid = fork();
    ASSERT_GE(pid, 0);
    // The child silences stdout and stderr and runs in the foreground, so pid remains the process
    // TearDown signals; _exit(127) ends the child if exec fails.
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("wireguard-go", "wireguard-go", "-f", ifname.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The interface appearing is the sign that the child is running, so this polls every 50 ms for
    // up to 20 s.
    while (run("ip link show " + ifname) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wireguard-go did not start";
      std::this_thread::sleep_for(50ms);
    }
    keyfile = fmt::format("/tmp/dvwg-key-{}", getpid());
    // The key goes to a file because wg set reads the private key from a path.
    std::ofstream(keyfile) << base64(theirs.priv) << "\n";
    ASSERT_EQ(run(fmt::format("wg set {} listen-port 51820 private-key {}", ifname, keyfile)), 0);
    ASSERT_EQ(run(fmt::format("ip addr add 10.9.0.1/24 dev {}", ifname)), 0);
    ASSERT_EQ(run(fmt::format("ip link set {} up", ifname)), 0);
  }

  void TearDown() override {
    // pid stays -1 when SetUp skipped before forking, so no process is signalled.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!keyfile.empty()) std::filesystem::remove(keyfile);
  }

  // Adds our device as a peer of wireguard-go.
  void addPeer(const KeyPair& ours, const std::string& allowed, const std::string& endpoint) {
    std::string cmd =
        fmt::format("wg set {} peer {} allowed-ips {}", ifname, base64(ours.pub), allowed);
    // With no endpoint, the peer only learns our address from a handshake we send.
    if (!endpoint.empty()) cmd += " endpoint " + endpoint;
    ASSERT_EQ(run(cmd), 0) << cmd;
  }

  KeyPair theirs = NewKeys();
  std::string ifname;
  std::string keyfile;
  pid_t pid = -1;
};

TEST_F(WireguardGo, HandshakePingAndKeyRotation) {
  auto ours = NewKeys();
  addPeer(ours, "10.9.0.2/32", "");
  auto tun = std::make_shared<MemoryTun>(1280);
  // 30x time: our REKEY_AFTER_TIME comes every 4 real seconds.
  testsupport::IoThread io;
  DeviceOptions opts;
  opts.clock = ScaledClock(30);
  opts.executor = io.Executor();
  Device dev(tun, NewUdpBind(), opts);
  // IpcSet and Up give a falsy value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(dev.IpcSet("private_key=" + ours.PrivHex() + "\npublic_key=" + theirs.PubHex() +
                          "\nendpoint=127.0.0.1:51820\nallowed_ip=10.9.0.0/24\n"
                          "persistent_keepalive_interval=25\n"));
  ASSERT_FALSE(dev.Up());

  const std::uint8_t payload[56] = {1, 2, 3, 4, 5};
  std::set<std::string> handshakes;
  for (std::uint16_t seq = 1; seq <= 12; ++seq) {
    EXPECT_TRUE(tun->Inject(icmpEcho(V4(10, 9, 0, 2), V4(10, 9, 0, 1), 8, 0x4242, seq, payload)));
    std::optional<Packet> reply;
    for (int i = 0; i < 10 && !(reply && isIcmp(*reply, 0)); ++i) reply = tun->WaitDelivered(10s);
    ASSERT_TRUE(reply && isIcmp(*reply, 0)) << "no echo reply for seq " << seq;
    EXPECT_EQ((*reply)[26] << 8 | (*reply)[27], seq);
    // The set keeps distinct last_handshake_time_nsec lines, so three entries mean at least two
    // handshakes after the first.
    const std::string get = dev.IpcGet();
    const auto pos = get.find("last_handshake_time_nsec=");
    handshakes.insert(get.substr(pos, get.find('\n', pos) - pos));
    std::this_thread::sleep_for(1s);  // pacing of the pings, as ping -i 1 does
  }
  // Twelve seconds of traffic span at least two rekeys.
  EXPECT_GE(handshakes.size(), 3u);
  dev.Close();
}

TEST_F(WireguardGo, AnswersAHandshakeThePeerStarts) {
  auto ours = NewKeys();
  auto tun = std::make_shared<MemoryTun>(1280);
  testsupport::IoThread io;
  DeviceOptions opts;
  opts.executor = io.Executor();
  Device dev(tun, NewUdpBind(), opts);
  // Our device listens on 40123 with no endpoint; the peer gets that endpoint below, so the
  // kernel's ping makes the peer start the handshake.
  ASSERT_FALSE(dev.IpcSet("private_key=" + ours.PrivHex() + "\nlisten_port=40123\npublic_key=" +
                          theirs.PubHex() + "\nallowed_ip=10.9.0.0/24\n"));
  ASSERT_FALSE(dev.Up());
  addPeer(ours, "10.9.0.3/32", "127.0.0.1:40123");

  // The kernel pings us through wireguard-go; we answer each request.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread responder([&] {
    while (!stop) {
      auto p = tun->WaitDelivered(200ms);
      if (!p || !isIcmp(*p, 8)) continue;
      const Packet& q = *p;
      auto reply = icmpEcho(V4(10, 9, 0, 3), V4(10, 9, 0, 1), 0, std::uint16_t(q[24] << 8 | q[25]),
                            std::uint16_t(q[26] << 8 | q[27]),
                            std::span<const std::uint8_t>(q.data() + 28, q.size() - 28));
      EXPECT_TRUE(tun->Inject(reply));
      ++answered;
    }
  });
  const int rc = run("ping -c 3 -i 0.5 -W 5 10.9.0.3");
  stop = true;
  responder.join();
  EXPECT_EQ(rc, 0) << "some pings were lost";
  EXPECT_GE(answered.load(), 3);
  const std::string get = dev.IpcGet();
  // A zero seconds value would mean no handshake completed on our side.
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  dev.Close();
}

}  // namespace
}  // namespace dovrelinth::wireguard
