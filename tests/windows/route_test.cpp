#include <windows.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "platform/route.h"
#include "platform/windows/route_windows.h"

namespace dovrelinth::platform {
namespace {

TEST(WindowsRoute, NextHopIsWrittenInNetworkByteOrder) {
  const unsigned char bytes[4] = {192, 168, 1, 254};
  DWORD v = 0;
  std::memcpy(&v, bytes, 4);
  EXPECT_EQ(dottedIPv4(v), "192.168.1.254");
  EXPECT_EQ(dottedIPv4(0), "0.0.0.0");
}

TEST(WindowsRoute, BestRouteTowardsLoopbackOrANamedError) {
  // GetBestRoute reads the table and sends nothing. Wine answers from the
  // host's table, which may or may not hold a route here.
  auto r = QueryBestRoute("127.0.0.1");
  if (!r) {
    EXPECT_TRUE(std::regex_match(r.error().Message(),
                                 std::regex("GetBestRoute failed with error code [1-9][0-9]*")))
        << r.error();
    EXPECT_NE(r.error().Code().value(), 0);
    return;
  }
  EXPECT_TRUE(std::regex_match(r->NextHop, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << r->NextHop;
  EXPECT_NE(r->InterfaceIndex, 0);
}

TEST(WindowsRoute, AdapterNamesByIndex) {
  EXPECT_EQ(InterfaceNameByIndex(-12345), "");
  auto bad = QueryBestRoute("not an address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "GetBestRoute failed with error code 87");
}

}  // namespace
}  // namespace dovrelinth::platform
