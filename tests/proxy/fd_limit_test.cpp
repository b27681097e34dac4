// The proxy at the process's descriptor limit (POSIX resource limits).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "proxy/local_proxy.h"
#include "proxy/protocol.h"

namespace dovrelinth::proxy {
namespace {

using testing::Client;
using testing::CountOpenFds;
using testing::RecordingDialer;
using testing::TargetServer;

// Running out of descriptors pauses accepting; it resumes once some close.
TEST(LocalProxyLimits, AcceptingSurvivesDescriptorExhaustion) {
  auto dialer = std::make_shared<RecordingDialer>();
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  testing::IoThreads io;
  LocalProxyOptions opts;
  opts.executor = io.Executor();
  auto started = StartLocalProxyServer(0, dialer->Func(), "", opts);
  ASSERT_TRUE(started.ok()) << started.error();
  auto srv = std::move(started.value());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<std::unique_ptr<Client>> hogs;
  {
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(CountOpenFds() + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Each client costs one descriptor here and one in the proxy once
    // accepted: the proxy hits the limit first.
    for (int i = 0; i < 60; ++i) {
      auto c = Client::Connect(srv->Addr());
      if (!c) break;
      hogs.push_back(std::move(c));
    }
    hogs.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  auto c = Client::Connect(srv->Addr());
  ASSERT_TRUE(c);
  c->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\nabc");
  EXPECT_EQ(c->Read(kConnectEstablished.size() + 3), std::string(kConnectEstablished) + "abc");
}

}  // namespace
}  // namespace dovrelinth::proxy
