// The stack on its own, without a peer: its address checks and its life.
#include <gtest/gtest.h>

#include "netstack/netstack.h"

namespace dovrelinth::netstack {
namespace {

TEST(ParseDialAddress, Table) {
  struct Case {
    std::string in, host;
    int port;  // 0: error expected
  } cases[] = {
      {"example.com:443", "example.com", 443},
      {"10.0.0.1:80", "10.0.0.1", 80},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080},
      {"example.com", "", 0},
      {"2001:db8::1:80", "", 0},
      {"[2001:db8::1]", "", 0},
      {"host:0", "", 0},
      {"host:65536", "", 0},
      {"host:http", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host:+80", "", 0},
      {"host:0080", "host", 80},
      {"[::1]:65535", "::1", 65535},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    auto err = ParseDialAddress(c.in, host, port);
    if (c.port == 0) {
      EXPECT_TRUE(err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(CreateNetstack, RejectsBadInputAndASecondStack) {
  auto bad = CreateNetstack({"10.0.0.300"}, {}, 1280);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "netstack: invalid local address \"10.0.0.300\"");
  EXPECT_FALSE(CreateNetstack({"10.0.0.2"}, {"dns.example"}, 1280));
  EXPECT_FALSE(CreateNetstack({}, {}, 1280));
  EXPECT_FALSE(CreateNetstack({"10.0.0.2"}, {}, 100));

  auto first = CreateNetstack({"10.0.0.2", "fd00::2"}, {"10.0.0.1"}, 1280);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->device->MTU(), 1280);
  auto second = CreateNetstack({"10.0.0.3"}, {}, 1280);
  EXPECT_FALSE(second);
  first->net->Close();
  EXPECT_FALSE(first->device->Close());  // twice is harmless
  auto third = CreateNetstack({"10.0.0.3"}, {}, 1280);
  EXPECT_TRUE(third) << third.error();
}

}  // namespace
}  // namespace dovrelinth::netstack
