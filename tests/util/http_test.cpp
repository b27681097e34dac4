// The HTTP client against scripted local servers (HTTPS through a test CA,
// plain HTTP standing in for a proxy or a redirect target).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "test_server.h"
#include "util/http.h"

namespace dovrelinth {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::TestCA;
using util::Json;
using Clock = std::chrono::steady_clock;

// One CA (for localhost, 127.0.0.1 and a name only CONNECT_TO can reach), one
// HTTPS and one plain server for the suite; tests rewrite the routes.
class HttpClientTest : public ::testing::Test {
 protected:
  // The fixtures are created once per suite on the heap. SSL_CERT_FILE points at the test CA, so
  // the client trusts tls_ without trusting anything else.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new TestCA(dir_->path(), {"localhost", "trace.example"});
    caEnv_ = new ScopedEnv("SSL_CERT_FILE", ca_->ca().string());
    tls_ = new ScriptedServer(dir_->path(), Json::object(), ca_);
    plain_ = new ScriptedServer(dir_->path(), Json::object());
  }
  // Deleted in reverse order of creation, so the servers go before the CA and the directory they
  // use.
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete caEnv_;
    delete ca_;
    delete dir_;
  }
  // Counts the recorded requests for a path; each match adds 1 through the bool-to-size
  // conversion.
  static std::size_t Hits(const ScriptedServer& s, const std::string& path) {
    std::size_t n = 0;
    for (const Json& r : s.Requests()) n += r["path"] == path;
    return n;
  }

  static inline TempDir* dir_;
  static inline TestCA* ca_;
  static inline ScopedEnv* caEnv_;
  static inline ScriptedServer* tls_;
  static inline ScriptedServer* plain_;
};

TEST_F(HttpClientTest, RedirectsOnlyWhenAllowedAndOnlyToHttps) {
  tls_->SetRoutes(
      Json{{"/to-https", {{"status", 302}, {"headers", {{"Location", tls_->url("/final")}}}}},
           {"/to-http", {{"status", 302}, {"headers", {{"Location", plain_->url("/final")}}}}},
           {"/final", {{"body", "arrived"}}}});
  plain_->SetRoutes(Json{{"/final", {{"body", "arrived in the clear"}}}});
  struct Case {
    std::string name, path;
    bool follow;
    bool ok;
    long status;
    std::string body;
  } cases[] = {
      {"not asked to follow", "/to-https", false, true, 302, ""},
      {"https to https", "/to-https", true, true, 200, "arrived"},
      {"https to http", "/to-http", true, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::HttpRequest req;
    req.url = tls_->url(c.path);
    req.followRedirects = c.follow;
    util::HttpResponse resp;
    util::Error err = util::HttpDo(req, resp);
    EXPECT_EQ(!err, c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(resp.body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_TRUE(err.Is(util::kHttpTransport)) << err;
    }
  }
  // Only the "https to https" case reaches /final, and the plain server must see nothing.
  EXPECT_EQ(Hits(*tls_, "/final"), 1u);
  EXPECT_EQ(Hits(*plain_, "/final"), 0u) << "a redirect to plain http was followed";
}

// A stop, or the exchange's deadline, ends a transfer whose body stalls at
// once, not when the server would go on.
TEST_F(HttpClientTest, StopOrDeadlineEndsAStalledTransfer) {
  // The route sends part of a 100-byte body and then holds the rest back.
  tls_->SetRoutes(Json{{"/stall", {{"body", std::string(100, 'x')}, {"stall_after", 10}}}});
  struct Case {
    std::string name;
    bool deadline;
    const char* kind;
    const char* text;
  } cases[] = {
      {"stopped", false, util::kCanceled, "context canceled"},
      {"deadline", true, util::kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const std::size_t before = Hits(*tls_, "/stall");
    std::atomic<Clock::time_point> stoppedAt{Clock::time_point::max()};
    // The stopper waits up to 400 × 25 ms for the server to log the request, then another 200 ms
    // so that the stop lands mid-body. In the deadline case it returns at once and leaves the 1 s
    // deadline to end the call.
    std::thread stopper([&] {
      if (c.deadline) return;
      for (int i = 0; i < 400 && Hits(*tls_, "/stall") == before; ++i)
        std::this_thread::sleep_for(25ms);
      std::this_thread::sleep_for(200ms);
      stoppedAt = Clock::now();
      stop.request_stop();
    });
    util::HttpRequest req;
    req.url = tls_->url("/stall");
    req.stop = stop.get_token();
    if (c.deadline) req.deadline = Clock::now() + 1s;
    util::HttpResponse resp;
    util::Error err = util::HttpDo(req, resp);
    const auto ended = Clock::now();
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(c.kind)) << err;
    // The error carries both the cut-short kind and the transport kind, so callers can test for
    // either.
    EXPECT_TRUE(err.Is(util::kHttpTransport)) << err;
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err;
    EXPECT_EQ(resp.status, 200) << "the head had arrived";
    // The server holds the body back for 30 s.
    const auto since = ended - (c.deadline ? req.deadline : stoppedAt.load());
    EXPECT_LT(since, 5s);
  }
}

TEST_F(HttpClientTest, StopEndsAStalledHandshake) {
  // A listener that never answers: the connection waits in its backlog.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // Port 0 from the zeroed address lets the system pick a port, and getsockname reads it back.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::stop_source stop;
  Clock::time_point stoppedAt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stoppedAt = Clock::now();
    stop.request_stop();
  });
  util::HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // The 60 s connect timeout means only the stop can end the call within the 5 s bound.
  req.connectTimeout = 60s;
  req.stop = stop.get_token();
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  const auto ended = Clock::now();
  stopper.join();
  ::close(lfd);
  EXPECT_TRUE(err.Is(util::kCanceled)) << err;
  EXPECT_LT(ended - stoppedAt, 5s);

  // Already stopped: nothing is sent.
  tls_->SetRoutes(Json{{"/never", {{"body", "x"}}}});
  req.url = tls_->url("/never");
  err = util::HttpDo(req, resp);
  EXPECT_TRUE(err.Is(util::kCanceled)) << err;
  EXPECT_EQ(Hits(*tls_, "/never"), 0u);
}

TEST_F(HttpClientTest, ProxyIsChosenPerCallAndEnvironmentStaysOut) {
  tls_->SetRoutes(Json{{"/direct", {{"body", "direct"}}}});
  // The plain server plays an HTTP proxy: it sees the absolute URL as path.
  const std::string target = "http://proxied.example/x";
  plain_->SetRoutes(Json{{target, {{"body", "via proxy"}}}});
  const std::string plainProxy = "http://127.0.0.1:" + std::to_string(plain_->port());
  {
    // Nothing listens on port 9: a proxy taken from here fails the call.
    ScopedEnv a("https_proxy", "http://127.0.0.1:9"), b("HTTPS_PROXY", "http://127.0.0.1:9"),
        c("ALL_PROXY", "http://127.0.0.1:9"), d("all_proxy", "http://127.0.0.1:9");
    util::HttpRequest req;
    req.url = tls_->url("/direct");
    util::HttpResponse resp;
    util::Error err = util::HttpDo(req, resp);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(resp.body, "direct");

    // Opting in to the environment's proxy makes the same request fail through port 9.
    req.useEnvironmentProxy = true;  // the updater's choice
    EXPECT_TRUE(util::HttpDo(req, resp));
  }
  {
    // An explicit proxy is used even where the environment exempts every host.
    ScopedEnv a("NO_PROXY", "*"), b("no_proxy", "*");
    util::HttpRequest req;
    req.url = target;
    req.proxy = plainProxy;
    util::HttpResponse resp;
    util::Error err = util::HttpDo(req, resp);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(resp.body, "via proxy");
    EXPECT_EQ(Hits(*plain_, target), 1u);
  }
}

TEST_F(HttpClientTest, ConnectToKeepsTheNameForTlsAndHost) {
  tls_->SetRoutes(Json{{"/cdn-cgi/trace", {{"body", "ip=192.0.2.1\n"}}}});
  util::HttpRequest req;
  req.url = "https://trace.example/cdn-cgi/trace";
  // The entry has the form host:port:address:port and sends trace.example:443 to the local TLS
  // server, whose certificate names trace.example.
  req.connectTo = {"trace.example:443:127.0.0.1:" + std::to_string(tls_->port())};
  util::HttpResponse resp;
  util::Error err = util::HttpDo(req, resp);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ip=192.0.2.1\n");
  std::string host;
  for (const Json& r : tls_->Requests())
    if (r["path"] == "/cdn-cgi/trace")
      for (const Json& h : r["headers"])
        if (h[0] == "Host") host = h[1];
  // The Host header keeps the URL's name, not the address it was dialled on.
  EXPECT_EQ(host, "trace.example");
}

TEST_F(HttpClientTest, TellsAFailedDialFromAFailureAfterConnecting) {
  tls_->SetRoutes(
      Json{{"/cut", {{"status", 503}, {"body", std::string(50, 'x')}, {"cut_after", 5}}},
           {"/big", {{"body", std::string(5000, 'b')}}}});
  util::HttpResponse resp;
  util::HttpRequest req;
  // Nothing listens on port 1, so the call fails with connected false and status 0.
  req.url = "https://127.0.0.1:1/";
  EXPECT_TRUE(util::HttpDo(req, resp));
  EXPECT_FALSE(resp.connected);
  EXPECT_EQ(resp.status, 0);

  // Broken after the head: the status is still reported.
  req.url = tls_->url("/cut");
  util::Error err = util::HttpDo(req, resp);
  EXPECT_TRUE(err.Is(util::kHttpTransport)) << err;
  EXPECT_TRUE(resp.connected);
  EXPECT_EQ(resp.status, 503);

  // A body limit stops reading and is no failure.
  req.url = tls_->url("/big");
  // Only 100 of the 5000 bytes are kept, and truncated is set without an error.
  req.maxBody = 100;
  err = util::HttpDo(req, resp);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(resp.body, std::string(100, 'b'));
  EXPECT_TRUE(resp.truncated);

  // An untrusted certificate fails after connecting.
  {
    const TempDir other;
    // An empty CA file trusts nothing, so the TLS handshake fails even though the TCP connection
    // was made.
    std::ofstream(other.path() / "empty.pem").close();
    ScopedEnv noCA("SSL_CERT_FILE", (other.path() / "empty.pem").string());
    req.url = tls_->url("/big");
    EXPECT_TRUE(util::HttpDo(req, resp));
    EXPECT_TRUE(resp.connected);
  }
}

}  // namespace
}  // namespace dovrelinth
