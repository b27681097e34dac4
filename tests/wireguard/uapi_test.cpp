// The configuration protocol: accepted keys, errors, the get view.
#include <gtest/gtest.h>

#include "test_util.h"
#include "wireguard/device.h"

namespace dovrelinth::wireguard {
namespace {

using namespace testing;

// Every case is a single top-level line that ParseConfig must refuse with the kIpcError kind and a
// message starting with "IPC error -22: ".
TEST(Uapi, RejectsBadKeysAndValues) {
  const std::string pk = NewKeys().PubHex();
  // Prefixed to each peer case so that the line is read inside an open peer section. A freshly
  // generated key is enough because only ParseConfig reads this text.
  const std::string peer = "public_key=" + pk + "\n";
  const char* cases[] = {
      "private_key=abcd\n",
      "private_key=zz00000000000000000000000000000000000000000000000000000000000000\n",
      "listen_port=65536\n",
      "listen_port=-1\n",
      "fwmark=abc\n",
      "replace_peers=yes\n",
      "no_such_key=1\n",
      "just a line\n",
      "public_key=1234\n",
  };
  for (const char* c : cases) {
    auto r = ParseConfig(c);
    ASSERT_FALSE(r) << c;
    EXPECT_TRUE(r.error().Is(kIpcError)) << c;
    // rfind with start position 0 only looks at index 0, so the result is 0 exactly when the
    // message begins with the prefix, and npos otherwise.
    EXPECT_EQ(r.error().Message().rfind("IPC error -22: ", 0), 0u) << r.error().Message();
  }
  const char* peer_cases[] = {
      "endpoint=host.example:51820\n",
      "endpoint=192.0.2.1\n",
      "allowed_ip=10.0.0.0/40\n",
      "allowed_ip=10.0.0.0\n",
      "persistent_keepalive_interval=70000\n",
      "persistent_keepalive_interval=x\n",
      "preshared_key=00\n",
      "replace_allowed_ips=1\n",
      "remove=false\n",
      "protocol_version=2\n",
      "listen_port=1\n",  // a device key after a peer began
  };
  // Only the error kind is checked for peer cases, not the message prefix.
  for (const char* c : peer_cases) {
    auto r = ParseConfig(peer + c);
    ASSERT_FALSE(r) << c;
    EXPECT_TRUE(r.error().Is(kIpcError)) << c;
  }
  // The quoted value shows up in the message.
  EXPECT_EQ(ParseConfig("listen_port=x1\n").error().Message(),
            "IPC error -22: failed to parse listen_port: \"x1\"");
}

// One text carries each device key and each peer key. The preshared key reuses a generated private
// key's hex simply as a well-formed hex value.
TEST(Uapi, ParsesAFullConfiguration) {
  auto me = NewKeys();
  auto other = NewKeys();
  const std::string text =
      "private_key=" + me.PrivHex() +
      "\nlisten_port=51820\nfwmark=51820\nreplace_peers=true\npublic_key=" + other.PubHex() +
      "\npreshared_key=" + NewKeys().PrivHex() +
      "\nendpoint=[::1]:2408\nreplace_allowed_ips=true\n"
      "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
      "persistent_keepalive_interval=25\nprotocol_version=1\n";
  auto c = ParseConfig(text);
  // Streaming c.error() prints the parse failure if the assertion trips.
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(Equal(c->private_key.value(), me.priv));
  EXPECT_EQ(c->listen_port, 51820);
  EXPECT_TRUE(c->replace_peers);
  ASSERT_EQ(c->peers.size(), 1u);
  EXPECT_EQ(c->peers[0].public_key, other.pub);
  EXPECT_EQ(c->peers[0].endpoint, "[::1]:2408");
  // Both the IPv4 and the IPv6 default route are kept as separate entries.
  EXPECT_EQ(c->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(c->peers[0].persistent_keepalive_interval, 25);
}

// IpcSet returns an error object that tests false on success, so ASSERT_FALSE means the text was
// applied.
TEST(Uapi, DeviceAppliesAllOrNothingAndMovesThePeer) {
  auto me = NewKeys();
  auto other = NewKeys();
  auto tun = std::make_shared<MemoryTun>();
  Device dev(tun, NewUdpBind());
  const std::string base = "private_key=" + me.PrivHex() + "\npublic_key=" + other.PubHex() +
                           "\nendpoint=127.0.0.1:2408\nallowed_ip=0.0.0.0/0\n"
                           "persistent_keepalive_interval=25\n";
  ASSERT_FALSE(dev.IpcSet(base));
  std::string get = dev.IpcGet();
  EXPECT_NE(get.find("public_key=" + other.PubHex() + "\n"), std::string::npos) << get;
  EXPECT_NE(get.find("endpoint=127.0.0.1:2408\n"), std::string::npos) << get;
  EXPECT_NE(get.find("allowed_ip=0.0.0.0/0\n"), std::string::npos) << get;
  EXPECT_NE(get.find("persistent_keepalive_interval=25\n"), std::string::npos) << get;
  // The private key's hex must not appear anywhere in the get output.
  EXPECT_EQ(get.find(me.PrivHex()), std::string::npos) << "secret keys stay out of get";

  // A bad line anywhere leaves everything as it was.
  auto err = dev.IpcSet("public_key=" + other.PubHex() + "\nendpoint=127.0.0.1:500\nbogus=1\n");
  // The bad line follows a valid endpoint change. The next check shows that the endpoint change
  // was not applied either.
  EXPECT_TRUE(err.Is(kIpcError));
  EXPECT_NE(dev.IpcGet().find("endpoint=127.0.0.1:2408\n"), std::string::npos);

  // Re-setting the public key with an endpoint moves the peer.
  ASSERT_FALSE(dev.IpcSet("public_key=" + other.PubHex() + "\nendpoint=127.0.0.1:4500\n"));
  get = dev.IpcGet();
  EXPECT_NE(get.find("endpoint=127.0.0.1:4500\n"), std::string::npos) << get;
  // find and rfind hit the same offset only when "public_key=" occurs once, so the peer was
  // updated in place and not duplicated.
  EXPECT_EQ(std::count(get.begin(), get.end(), '\n') > 0 &&
                get.find("public_key=") == get.rfind("public_key="),
            true);

  // remove=true drops it; a peer with our own key is ignored.
  ASSERT_FALSE(dev.IpcSet("public_key=" + other.PubHex() +
                          "\nremove=true\npublic_key=" + me.PubHex() + "\n"));
  // No peer remains: the removed one is gone and the one carrying our own public key was never
  // added.
  EXPECT_EQ(dev.IpcGet().find("public_key="), std::string::npos);
  dev.Close();
  // After Close, even the valid base text is refused with kIpcError.
  EXPECT_TRUE(dev.IpcSet(base).Is(kIpcError));
}

}  // namespace
}  // namespace dovrelinth::wireguard
