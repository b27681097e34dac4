/*
 * Tests the local proxy server end to end over loopback. A fixture starts it on a system-chosen
 * port with a RecordingDialer, and blocking clients speak SOCKS5 or HTTP to it, while
 * TargetServers stand in for the destinations the dialer routes to. Each test checks the bytes a
 * client receives, what a target captured, which addresses the dialer was asked for and, in some
 * tests, that descriptor counts return to a baseline. Fixture members are destroyed in reverse
 * order, so the server goes before the dialer and the I/O threads.
 */
#include "proxy/local_proxy.h"

#include <gtest/gtest.h>

#include <future>

#include "harness.h"
#include "proxy/protocol.h"

namespace dovrelinth::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Client;
using testing::CountOpenFds;
using testing::IoThreads;
using testing::RecordingDialer;
using testing::TargetServer;

// The reply after a successful connect, compared whole as ten bytes; kSocksRefused differs from it
// only in the second byte.
const std::string kSocksOK = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kSocksRefused = Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});

std::string Socks5Domain(const std::string& host, int port) {
  // Fixed leading bytes, then a length byte and the name, then the port high byte first:
  // ("example.com", 443) gives length 11 and port bytes 1 and 187, since 443 is 256 + 187.
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         Bytes({(port >> 8) & 0xff, port & 0xff});
}

// Polls until the process's descriptor count drops back to want.
bool WaitForFds(int want, std::chrono::seconds limit = 30s) {
  // The proxy closes its sockets asynchronously, so the count is polled every 20 ms; a last check
  // after the deadline still accepts a drop that came at the very end.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountOpenFds() <= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return CountOpenFds() <= want;
}

class LocalProxyTest : public ::testing::Test {
 protected:
  void Start(LocalProxyOptions opts = {}) {
    // Options without an executor run on the fixture's threads; port 0 lets the system choose.
    if (!opts.executor) opts.executor = io.Executor();
    auto r = StartLocalProxyServer(0, dialer->Func(), "", std::move(opts));
    ASSERT_TRUE(r.ok()) << r.error();
    srv = std::move(r.value());
  }
  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(srv->Addr());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(c);
    return c;
  }
  IoThreads io;  // outlives the server, whose Close needs it running
  // A shared_ptr is needed because Func calls shared_from_this.
  std::shared_ptr<RecordingDialer> dialer = std::make_shared<RecordingDialer>();
  std::unique_ptr<LocalProxyServer> srv;
};

TEST_F(LocalProxyTest, Socks5ConnectRelaysBothWaysAndHalfCloses) {
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  Start();
  // Both orders are run, one connection each, so the dialer records the same address twice.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "step by step");
    auto c = Connect();
    std::string greeting = Bytes({5, 1, 2});  // only user/password offered
    if (pipelined) {
      ASSERT_TRUE(c->Send(greeting + Socks5Domain("example.com", 443) + "early"));
      // 2 + 10 + 5 bytes: the method choice, the connect reply and "early" echoed back, so bytes
      // sent before the reply still reach the target.
      EXPECT_EQ(c->Read(2 + 10 + 5), Bytes({5, 0}) + kSocksOK + "early");
    } else {
      ASSERT_TRUE(c->Send(greeting));
      EXPECT_EQ(c->Read(2), Bytes({5, 0}));
      ASSERT_TRUE(c->Send(Socks5Domain("example.com", 443)));
      EXPECT_EQ(c->Read(10), kSocksOK);
    }
    ASSERT_TRUE(c->Send("ping"));
    EXPECT_EQ(c->Read(4), "ping");
    c->ShutdownWrite();  // the echo server answers our end with its own
    // Empty means nothing came after the echo before the proxy passed on the target's end.
    EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(c->Eof());
  }
  EXPECT_EQ(dialer->Calls(), (std::vector<std::string>{"example.com:443", "example.com:443"}));
}

TEST_F(LocalProxyTest, Socks5AnswersEachRequestKind) {
  Start();
  struct Case {
    std::string name, greeting, request, reply, dialed;
  } cases[] = {
      {"ipv6 literal, dial fails", Bytes({5, 0}),
       Bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
       Bytes({5, 0}) + kSocksRefused, "[2001:db8::1]:8080"},
      {"ipv4", Bytes({5, 2, 0, 1}), Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
       Bytes({5, 0}) + kSocksRefused, "10.1.2.3:80"},
      {"udp associate", Bytes({5, 1, 0}), Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       Bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"bind", Bytes({5, 1, 0}), Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}),
       Bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"address type 2", Bytes({5, 1, 0}), Bytes({5, 1, 0, 2, 1, 2, 3, 4}),
       Bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"request version 4", Bytes({5, 1, 0}), Bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), Bytes({5, 0}),
       ""},
  };
  // Nothing is routed, so each case that dials fails and gets the refused reply. In the IPv6 case
  // the port bytes 0x1f and 0x90 give 31 * 256 + 144 = 8080.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto before = dialer->Calls().size();
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.greeting));
    // The method choice comes back the same whatever list the greeting offered.
    EXPECT_EQ(c->Read(2), Bytes({5, 0}));
    ASSERT_TRUE(c->Send(tc.request));
    // Everything the proxy says, then its close.
    EXPECT_EQ(Bytes({5, 0}) + c->ReadToEnd(), tc.reply);
    EXPECT_TRUE(c->Eof());
    auto calls = dialer->Calls();
    // Cases without a dialed address must not reach the dialer at all.
    if (tc.dialed.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), tc.dialed);
    }
  }
}

TEST_F(LocalProxyTest, SilentSlowAndBadClientsAreClosedWithoutReply) {
  LocalProxyOptions opts;
  // A short deadline lets the silent and unfinished clients be dropped within a fraction of a
  // second.
  opts.clientDeadline = 300ms;
  Start(opts);
  // Taken after Start, so the listening socket is part of the baseline.
  int baseline = CountOpenFds();
  std::string hugeHead = "GET / HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, send;
  } cases[] = {
      {"silent", ""},
      {"socks4 greeting", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})},
      {"truncated socks5 greeting", Bytes({5, 3, 0})},
      {"truncated socks5 request", Bytes({5, 1, 0, 5, 1, 0, 3, 20}) + "exam"},
      {"unfinished http head", "GET / HTTP/1.1\r\nHost: example.com\r\n"},
      {"garbage", "\x16\x03\x01 garbage\r\n\r\n"},
      {"oversized head", hugeHead},
      {"two host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"bad target", "GET nowhere HTTP/1.1\r\n\r\n"},
      {"plain request without host", "GET / HTTP/1.1\r\n\r\n"},
      {"unfinished body", "POST http://web.test/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  // All clients connect and send before any read, so their deadlines run together and the test
  // waits about one deadline, not eleven.
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& tc : cases) {
    clients.push_back(Connect());
    // The silent case sends an empty string, which leaves the send loop at once.
    clients.back()->Send(tc.send);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string got = clients[i]->ReadToEnd();
    // The method choice is the only thing a truncated SOCKS5 request gets.
    if (cases[i].name == "truncated socks5 request")
      EXPECT_EQ(got, Bytes({5, 0}));
    else if (cases[i].name == "unfinished body")
      EXPECT_EQ(got, std::string(kBadGateway));  // its dial fails before the body matters
    else
      EXPECT_EQ(got, "");
    EXPECT_TRUE(clients[i]->Eof());
  }
  // Only the unfinished body reached the dialer: its absolute target has no port, so 80 is added.
  EXPECT_EQ(dialer->Calls(), (std::vector<std::string>{"web.test:80"}));
  // Closing the clients must let the proxy close its side too before the count can return to the
  // baseline.
  clients.clear();
  EXPECT_TRUE(WaitForFds(baseline))
      << CountOpenFds() << " vs " << baseline << ": " << testing::DescribeFds();
}

TEST_F(LocalProxyTest, ServesThePACScript) {
  Start();
  const std::string addr = srv->Addr();
  const std::string fallback =
      "function FindProxyForURL(url, host) { return \"SOCKS5 " + addr + "; DIRECT\"; }\n";
  // The expected head carries the exact body length, and the same head is expected for HEAD with
  // no body after it.
  auto head = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: application/x-ns-proxy-autoconfig; charset=utf-8\r\n"
           "Cache-Control: no-store, no-cache, must-revalidate\r\n"
           "Content-Length: " +
           std::to_string(n) + "\r\nConnection: close\r\n\r\n";
  };
  auto ask = [&](const std::string& request) {
    auto c = Connect();
    c->Send(request);
    std::string got = c->ReadToEnd();
    EXPECT_TRUE(c->Eof());
    return got;
  };
  // The origin form with any Host, and the absolute form naming LOCALHOST with a port, both get
  // the built-in script that points back at this proxy's address.
  EXPECT_EQ(ask("GET /orvantix-proxy.pac HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
            head(fallback.size()) + fallback);
  EXPECT_EQ(ask("HEAD /orvantix-proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            head(fallback.size()));
  EXPECT_EQ(ask("GET http://LOCALHOST:40000/orvantix-proxy.pac HTTP/1.1\r\n\r\n"),
            head(fallback.size()) + fallback);

  const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
  // After SetPACScript the stored text is served instead; a query string and an HTTP/1.0 request
  // line still get the same 1.1 head.
  srv->SetPACScript(script);
  EXPECT_EQ(ask("GET /orvantix-proxy.pac?t=1 HTTP/1.0\r\n\r\n"), head(script.size()) + script);

  // Not PAC requests: forwarded through the dialer (which fails here).
  EXPECT_EQ(ask("GET http://localhost/orvantix-proxy.pac HTTP/1.1\r\n\r\n"), kBadGateway);
  EXPECT_EQ(
      ask("POST /orvantix-proxy.pac HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 0\r\n\r\n"),
      kBadGateway);
  // The absolute form without a port goes to port 80; the POST goes to the Host field's address,
  // which is the proxy's own.
  EXPECT_EQ(dialer->Calls(), (std::vector<std::string>{"localhost:80", addr}));
}

TEST_F(LocalProxyTest, LongHostNamesReachTheDialerWhole) {
  // Names too long for a string's inline buffer, in every request form.
  const std::string name = "a-host-name-long-enough-to-live-on-the-heap.example.test";
  Start();
  const std::vector<std::string> requests = {
      "GET http://" + name + "/page HTTP/1.1\r\nHost: " + name + "\r\n\r\n",
      "GET /page HTTP/1.1\r\nHost: " + name + ":8080\r\n\r\n",
      "CONNECT " + name + ":443 HTTP/1.1\r\nHost: " + name + ":443\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    auto c = Connect();
    c->Send(request);
    // No route exists, so each form ends in the bad-gateway answer once the dialer has been
    // reached.
    EXPECT_EQ(c->ReadToEnd(), kBadGateway);
    EXPECT_TRUE(c->Eof());
  }
  // A port missing from an absolute form becomes 80, the Host field's port is kept, and CONNECT
  // uses its authority as written.
  EXPECT_EQ(dialer->Calls(),
            (std::vector<std::string>{name + ":80", name + ":8080", name + ":443"}));
}

TEST_F(LocalProxyTest, ConnectTunnelsAndForwardsEarlyBytes) {
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  dialer->Route("[::1]:8443", echo.Addr());
  Start();
  // A CONNECT authority without a port is dialed on 443; a bracketed IPv6 literal keeps its
  // brackets.
  for (std::string authority : {"example.com", "[::1]:8443"}) {
    SCOPED_TRACE(authority);
    auto c = Connect();
    // The head arrives with the first bytes of the tunnel in one write.
    c->Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\nhello");
    EXPECT_EQ(c->Read(kConnectEstablished.size() + 5), std::string(kConnectEstablished) + "hello");
    // 100000 bytes is more than one 64 KiB read, so the relay must carry several reads each way.
    c->Send(std::string(100000, 'x'));
    EXPECT_EQ(c->Read(100000), std::string(100000, 'x'));
    c->ShutdownWrite();
    EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(c->Eof());
  }
  auto c = Connect();
  c->Send("CONNECT unreachable.test:443 HTTP/1.1\r\n\r\n");
  // No route exists for this name, so the dial fails and the client gets the 502 before the close.
  EXPECT_EQ(c->ReadToEnd(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(dialer->Calls(),
            (std::vector<std::string>{"example.com:443", "[::1]:8443", "unreachable.test:443"}));
}

TEST_F(LocalProxyTest, PlainRequestIsRewrittenThenRelayedRaw) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  TargetServer web(TargetServer::Mode::kCapture, reply);
  dialer->Route("web.test:80", web.Addr());
  dialer->Route("web.test:8080", web.Addr());
  Start();

  // Absolute-form, proxy fields, a chunked body sent in pieces, and a
  // second request pipelined behind it in the same write as the body's end.
  auto c = Connect();
  c->Send(
      "POST http://web.test/submit?x=1 HTTP/1.1\r\n"
      "Host: web.test\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic dTpw\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-Trace: 7\r\n"
      "\r\n"
      "4\r\nab");
  c->Send("cd\r\n");
  c->Send("0\r\n\r\nGET /second HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The capture server stores its input only at the client's end, so the write side is shut before
  // NextCaptured.
  c->ShutdownWrite();
  // Chunk boundaries follow the reads, so compare the decoded body.
  std::string got = web.NextCaptured();
  // The target becomes origin form and both Proxy- fields are dropped; the other fields keep their
  // order.
  const std::string wantHead =
      "POST /submit?x=1 HTTP/1.1\r\n"
      "Host: web.test\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-Trace: 7\r\n"
      "\r\n";
  ASSERT_EQ(got.substr(0, wantHead.size()), wantHead);
  std::string body;
  std::size_t i = wantHead.size();
  // Decodes the chunks: each size line is hex, a 0 size ends the body, and each chunk must be
  // followed by CRLF.
  for (;;) {
    auto eol = got.find("\r\n", i);
    ASSERT_NE(eol, std::string::npos) << got;
    std::size_t n = std::stoul(got.substr(i, eol - i), nullptr, 16);
    i = eol + 2;
    if (n == 0) break;
    body += got.substr(i, n);
    ASSERT_EQ(got.substr(i + n, 2), "\r\n") << got;
    i += n + 2;
  }
  EXPECT_EQ(body, "abcd");
  // After the first request everything is relayed raw: the final CRLF and the second request,
  // Proxy-Connection included, arrive untouched.
  EXPECT_EQ(got.substr(i), "\r\nGET /second HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The capture server answers its reply only after the input ended, then closes.
  EXPECT_EQ(c->ReadToEnd(), reply);
  EXPECT_TRUE(c->Eof());

  // Origin-form with a Host field and a sized body.
  c = Connect();
  // An origin-form target with a Host port is dialed at that port and forwarded byte for byte.
  c->Send("PUT /p HTTP/1.0\r\nHost: web.test:8080\r\nContent-Length: 5\r\n\r\nhello");
  c->ShutdownWrite();
  EXPECT_EQ(web.NextCaptured(),
            "PUT /p HTTP/1.0\r\nHost: web.test:8080\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c->ReadToEnd(), reply);
  EXPECT_EQ(dialer->Calls(), (std::vector<std::string>{"web.test:80", "web.test:8080"}));
}

// Only the target form changes on the way: the version, the body's framing
// (chunk extensions, trailers) stay as the client wrote them, and a
// fragment, which names a part of the page for the client alone, goes.
TEST_F(LocalProxyTest, PlainRequestKeepsWhatTheClientWrote) {
  // No reply is set, so each client sees only the end after its input was captured.
  TargetServer web(TargetServer::Mode::kCapture);
  dialer->Route("web.test:80", web.Addr());
  Start();
  struct Case {
    std::string name, request, forwarded;
  } cases[] = {
      {"fragment, origin form", "GET /frag#x HTTP/1.1\r\nHost: web.test\r\n\r\n",
       "GET /frag HTTP/1.1\r\nHost: web.test\r\n\r\n"},
      {"fragment after the query", "GET http://web.test/p?q=1#top HTTP/1.1\r\n\r\n",
       "GET /p?q=1 HTTP/1.1\r\nHost: web.test\r\n\r\n"},
      {"chunk extension and trailers",
       "POST http://web.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "3;n=1\r\nabc\r\n0\r\nX-Sum: 6\r\nX-More: y\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: web.test\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "3;n=1\r\nabc\r\n0\r\nX-Sum: 6\r\nX-More: y\r\n\r\n"},
      {"HTTP/1.0", "GET http://web.test/old HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
       "GET /old HTTP/1.0\r\nHost: web.test\r\nUser-Agent: t\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.request));
    c->ShutdownWrite();
    EXPECT_EQ(web.NextCaptured(), tc.forwarded);
    EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(c->Eof());
  }
}

// An HTTP/1.0 client reads its answer until the server closes. Asked in its
// own version, the server answers in 1.0 and closes; asked in 1.1 it would
// answer chunked (which 1.0 cannot read) and keep the connection open.
TEST_F(LocalProxyTest, Http10ClientGetsItsAnswerAndTheEnd) {
  TargetServer web(TargetServer::Mode::kHttp);
  dialer->Route("web.test:80", web.Addr());
  Start();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET http://web.test/ HTTP/1.0\r\nUser-Agent: old/1\r\n\r\n"));
  // ReadToEnd succeeds only if the proxy passes on the server's close, since a 1.0 body ends with
  // it.
  EXPECT_EQ(c->ReadToEnd(5s), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello");
  EXPECT_TRUE(c->Eof());

  // A 1.1 client keeps its persistent connection for a second request.
  c = Connect();
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  ASSERT_TRUE(c->Send("GET http://web.test/ HTTP/1.1\r\n\r\n"));
  // Reading exactly one answer's length leaves the connection open for the second request.
  EXPECT_EQ(c->Read(chunked.size()), chunked);
  // The second request is in origin form with a Host field, and its answer comes back over the
  // same client connection.
  ASSERT_TRUE(c->Send("GET /again HTTP/1.1\r\nHost: web.test\r\n\r\n"));
  EXPECT_EQ(c->Read(chunked.size()), chunked);
  c->ShutdownWrite();
  EXPECT_EQ(c->ReadToEnd(), "");
  EXPECT_TRUE(c->Eof());
}

// A target that never answers: the client gets its failure reply when the
// dial's time limit passes, and the dial is given up.
TEST_F(LocalProxyTest, UnansweredDialIsAnsweredAtTheDialTimeout) {
  dialer->Hang("silent.test:443");
  LocalProxyOptions opts;
  opts.dialTimeout = 300ms;
  // Both clients wait on the same hanging address at once, so both time limits run together.
  Start(opts);
  auto socks = Connect();
  socks->Send(Bytes({5, 1, 0}) + Socks5Domain("silent.test", 443));
  auto http = Connect();
  http->Send("CONNECT silent.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(socks->ReadToEnd(5s), Bytes({5, 0}) + kSocksRefused);
  EXPECT_TRUE(socks->Eof());
  EXPECT_EQ(http->ReadToEnd(5s), kBadGateway);
  EXPECT_TRUE(http->Eof());
  // Waits up to five seconds (1000 times 5 ms) for the abandoned dials to be cancelled, which
  // brings the counter down.
  for (int i = 0; i < 1000 && dialer->Hanging() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dialer->Hanging(), 0);
}

// The handshake's deadline and the dial's time limit run out while the
// relay goes on: neither may cut it.
TEST_F(LocalProxyTest, RelayOutlivesTheHandshakeTimeLimits) {
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  LocalProxyOptions opts;
  opts.clientDeadline = 200ms;
  opts.dialTimeout = 200ms;
  Start(opts);
  auto socks = Connect();
  ASSERT_TRUE(socks->Send(Bytes({5, 1, 0}) + Socks5Domain("example.com", 443)));
  EXPECT_EQ(socks->Read(2 + 10), Bytes({5, 0}) + kSocksOK);
  auto http = Connect();
  ASSERT_TRUE(http->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(http->Read(kConnectEstablished.size()), kConnectEstablished);
  // 600 ms is three times either limit, so both have passed when the relays are used again.
  std::this_thread::sleep_for(600ms);
  for (auto* c : {socks.get(), http.get()}) {
    ASSERT_TRUE(c->Send("ping"));
    EXPECT_EQ(c->Read(4), "ping");
    c->ShutdownWrite();
    EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(c->Eof());
  }
}

TEST_F(LocalProxyTest, CloseLeavesRunningRelaysAndAbortsDials) {
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  dialer->Hang("slow.test:443");
  Start();
  auto relayed = Connect();
  relayed->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(relayed->Read(kConnectEstablished.size()), kConnectEstablished);

  auto waiting = Connect();
  waiting->Send(Bytes({5, 1, 0}) + Socks5Domain("slow.test", 443));
  EXPECT_EQ(waiting->Read(2), Bytes({5, 0}));
  // Waits up to ten seconds for the SOCKS dial to reach the hanging address before Close is
  // called.
  for (int i = 0; i < 2000 && dialer->Hanging() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(dialer->Hanging(), 1);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv->Close());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s);  // liveness only: the wait is bounded by closeWait

  // The aborted dial is answered as a refused connection.
  EXPECT_EQ(waiting->ReadToEnd(), kSocksRefused);
  // The running relay still carries data both ways.
  relayed->Send("still here");
  EXPECT_EQ(relayed->Read(10), "still here");
  // No new connections.
  EXPECT_EQ(Client::Connect(srv->Addr()), nullptr);
  EXPECT_FALSE(srv->Close());  // twice is harmless
  relayed->ShutdownWrite();
  EXPECT_EQ(relayed->ReadToEnd(), "");
}

// A relay Close does not interrupt is not waited for either: a shutdown
// with downloads in flight must not sit out the whole closeWait.
TEST_F(LocalProxyTest, CloseDoesNotWaitForRunningRelays) {
  TargetServer echo(TargetServer::Mode::kEcho);
  dialer->Route("example.com:443", echo.Addr());
  LocalProxyOptions opts;
  // A ten-minute closeWait makes waiting on the relay stand out against the 60-second bound below.
  opts.closeWait = 10min;
  Start(opts);
  auto relayed = Connect();
  relayed->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(relayed->Read(kConnectEstablished.size()), kConnectEstablished);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // liveness: far below closeWait
  relayed->Send("still here");
  EXPECT_EQ(relayed->Read(10), "still here");
  relayed->ShutdownWrite();
  EXPECT_EQ(relayed->ReadToEnd(), "");
}

TEST_F(LocalProxyTest, StartWithoutAnExecutorFails) {
  // Default options carry no executor.
  auto r = StartLocalProxyServer(0, dialer->Func(), "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "local proxy: no executor to run on");
}

TEST_F(LocalProxyTest, PortInUseIsReported) {
  Start();
  std::string port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
  LocalProxyOptions opts;
  opts.executor = io.Executor();
  // The first server still holds the port, so listening again on it must fail.
  auto second = StartLocalProxyServer(std::stoi(port), dialer->Func(), "", opts);
  ASSERT_FALSE(second.ok());
  std::string want = "không mở được cổng proxy cục bộ 127.0.0.1:" + port +
                     " (có thể cổng đang bị ứng dụng khác chiếm): listen tcp 127.0.0.1:" + port +
                     ": bind: ";
  // Only the prefix up to "bind: " is compared, because the system's error text follows and
  // varies.
  EXPECT_EQ(second.error().Message().substr(0, want.size()), want) << second.error();
  ASSERT_NE(second.error().Cause(), nullptr);
  // The cause carries the system's error code, which must be nonzero.
  EXPECT_TRUE(second.error().Cause()->Code());
}

// Many relays at once on a shared two-thread runtime, mixed with bad
// clients and clients that vanish mid-relay; every descriptor comes back.
TEST_F(LocalProxyTest, ManyConcurrentConnectionsLeakNothing) {
  // A runtime of two threads shared by the target server's dialing, the proxy and the relays,
  // instead of the fixture's single thread.
  asio::io_context ioc(2);
  auto work = asio::make_work_guard(ioc);
  std::thread t1([&] { ioc.run(); }), t2([&] { ioc.run(); });
  {
    TargetServer echo(TargetServer::Mode::kEcho);
    dialer->Route("example.com:443", echo.Addr());
    asio::steady_timer warm(ioc);  // the runtime's own descriptors are not ours
    int baseline = CountOpenFds();
    LocalProxyOptions opts;
    opts.executor = ioc.get_executor();
    opts.clientDeadline = 2s;
    Start(opts);

    constexpr int kRelays = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kRelays; ++i) {
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back());
      // Odd clients use CONNECT and even ones SOCKS5, so both handshakes run side by side.
      if (i % 2)
        clients.back()->Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
      else
        clients.back()->Send(Bytes({5, 1, 0}) + Socks5Domain("example.com", 443));
    }
    std::vector<std::unique_ptr<Client>> bad;
    for (int i = 0; i < 100; ++i) {
      bad.push_back(Connect());
      // Half send bytes starting with 4, the other half an unfinished head; the two-second
      // deadline closes them all without a reply.
      bad.back()->Send(i % 2 ? "\x04\x01 garbage" : "GET / HTTP/1.1\r\nHost");
    }
    for (int i = 0; i < kRelays; ++i) {
      std::string want = i % 2 ? std::string(kConnectEstablished) : Bytes({5, 0}) + kSocksOK;
      ASSERT_EQ(clients[i]->Read(want.size()), want) << i;
    }
    // All messages go out before any read, so the relays work at the same time.
    for (int i = 0; i < kRelays; ++i) clients[i]->Send("msg" + std::to_string(i));
    for (int i = 0; i < kRelays; ++i) {
      std::string want = "msg" + std::to_string(i);
      ASSERT_EQ(clients[i]->Read(want.size()), want) << i;
    }
    // A third vanish with a reset, the rest end in order.
    for (int i = 0; i < kRelays; ++i) {
      if (i % 3 == 0) {
        // i % 3 == 0 resets 334 of the 1000 clients; the other 666 half-close and must see the
        // echo server's end.
        clients[i]->Reset();
      } else {
        clients[i]->ShutdownWrite();
        EXPECT_EQ(clients[i]->ReadToEnd(), "");
      }
    }
    for (auto& b : bad) EXPECT_EQ(b->ReadToEnd(), "");
    clients.clear();
    bad.clear();
    EXPECT_FALSE(srv->Close());
    // The server is closed and destroyed before counting, so its listening socket also has to be
    // gone.
    srv.reset();
    EXPECT_TRUE(WaitForFds(baseline))
        << CountOpenFds() << " vs " << baseline << ": " << testing::DescribeFds();
  }
  // The block has ended, so the echo server and the proxy are gone before the runtime's threads
  // are stopped and joined.
  work.reset();
  ioc.stop();
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace dovrelinth::proxy
