// The probes' parts that need no HTTPS server: the trace parser and the
// local port check.
#include <gtest/gtest.h>

#include "diagnostics/probe.h"
#include "util/asio.h"

namespace dovrelinth::diagnostics {
namespace {

// Carries two ip lines, a CRLF line ending after colo, and a line with no '=' that the parser must
// skip.
const char* kTraceBody =
    "fl=123\nh=www.example\nip=203.0.113.7\nts=1.2\nvisit_scheme=https\ncolo=SIN\r\n"
    "loc=VN\nwarp=off\nip=198.51.100.4\nnoequals\n";

TEST(Trace, ParsesTheKeysItUses) {
  TraceInfo t = ParseTrace(kTraceBody);
  EXPECT_TRUE(t.OK);
  EXPECT_EQ(t.IP, "198.51.100.4");  // the last of two wins
  EXPECT_EQ(t.Warp, "off");
  EXPECT_EQ(t.Colo, "SIN");
  EXPECT_EQ(t.Loc, "VN");
  // Parsing alone sets no error and no latency, which only a probe measures.
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.LatencyMs, 0);

  // Neither the upper-case IP line nor the empty ip line supplies an address, so OK is false, but
  // warp is still read.
  TraceInfo none = ParseTrace("warp=on\nIP=1.2.3.4\nip=\n");
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "invalid trace response");
  EXPECT_EQ(none.Warp, "on");
}

TEST(PortCheck, ReportsListeningAndClosedPorts) {
  // Zero and negative ports report closed.
  EXPECT_FALSE(IsLocalPortOpen(0, std::chrono::milliseconds(800)));
  EXPECT_FALSE(IsLocalPortOpen(-5, std::chrono::milliseconds(800)));
  asio::io_context io;
  // Port 0 lets the system choose a free port; once the acceptor closes, that same port must
  // report closed.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acc.local_endpoint().port();
  EXPECT_TRUE(IsLocalPortOpen(port, std::chrono::milliseconds(2000)));
  acc.close();
  EXPECT_FALSE(IsLocalPortOpen(port, std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace dovrelinth::diagnostics
