// The proxy at the process's descriptor limit (POSIX resource limits).
#include <sys/resource.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "proxy/local_proxy.h"
#include "proxy/protocol.h"

namespace dovrelinth::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::CountOpenFds;
using testing::DescribeFds;
using testing::RecordingDialer;
using testing::TargetServer;

// Returns once what was queued on a one-thread executor so far has run.
void Drain(const asio::any_io_executor& ex) {
  std::promise<void> ran;
  asio::post(ex, [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

// Running out of descriptors pauses accepting; it resumes once some close.
TEST(LocalProxyLimits, AcceptingSurvivesDescriptorExhaustion) {
  auto dialer = std::make_shared<RecordingDialer>();
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  testing::IoThreads io;  // one thread, which Drain relies on
  LocalProxyOptions opts;
  opts.executor = io.Executor();
  auto started = StartLocalProxyServer(0, dialer->Func(), "", opts);
  ASSERT_TRUE(started.ok()) << started.error();
  auto srv = std::move(started.value());

  // Each kind of connection served at the limit is served once before it,
  // to the end. UBSan checks a type the first time it meets it by reading
  // through a pipe of its own: with no descriptor left that fails, and it
  // reports a sound object as having an "invalid vptr". The echo server's
  // thread is then accepting too: its first accept, made at the limit,
  // would fail and end its loop.
  Drain(io.Executor());
  Drain(echo.Context().get_executor());
  const int idle = CountOpenFds();
  {
    auto c = Client::Connect(srv->Addr());
    ASSERT_TRUE(c);
    c->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\nabc");
    ASSERT_EQ(c->Read(kConnectEstablished.size() + 3), std::string(kConnectEstablished) + "abc");
    c->ShutdownWrite();
    c->ReadToEnd();
    ASSERT_TRUE(c->Eof());
    auto hog = Client::Connect(srv->Addr());
    ASSERT_TRUE(hog);
    hog->Send("G");
    hog->ShutdownWrite();
    hog->ReadToEnd();
    ASSERT_TRUE(hog->Eof());
  }
  // The proxy closes its side last, on its one thread.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       CountOpenFds() > idle && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(CountOpenFds(), idle) << DescribeFds();
  Drain(io.Executor());
  Drain(echo.Context().get_executor());

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<std::unique_ptr<Client>> hogs;
  {
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(idle + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Each client costs one descriptor here and, once its first byte has
    // come (the listener waits for one), one in the proxy. Whichever side
    // takes the last one, the proxy's next accept finds none.
    for (int i = 0; i < 60; ++i) {
      auto c = Client::Connect(srv->Addr());
      if (!c) break;
      c->Send("G");
      hogs.push_back(std::move(c));
    }
    // The proxy's thread catches up with the last of them.
    for (int i = 0; i < 3; ++i) Drain(io.Executor());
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
