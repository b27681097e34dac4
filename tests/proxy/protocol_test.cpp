/*
 * Tests the proxy's wire parsing and formatting: SOCKS5 greetings, requests and replies, IPv6 text
 * and default ports, HTTP request targets, PAC detection and responses, and how requests are
 * forwarded. For the HTTP reader, a caller feeds whatever bytes have arrived to FeedHead until
 * HeadDone, reads the parsed head with Head, then feeds the remaining bytes to FeedBody until
 * Done. Each Feed call returns how many bytes it used. The caller erases that prefix and keeps the
 * rest, which may be a partial line or the next pipelined request.
 */
#include "proxy/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrelinth::proxy {
namespace {

// Builds a byte string from integer values, so cases can spell out raw protocol bytes. Values
// above 127, such as 0xbb, are narrowed to char, which keeps their bit pattern.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The greeting is a version byte followed by a method count and that many method bytes, so
// consumed is 2 plus the count. For {5, 2, 0, 2, 5, 1} the count 2 gives 4, and the trailing 5, 1
// is left for the request parser. Whenever the status is not kOk, consumed is 0, so the caller
// keeps its whole buffer.
TEST(Socks5, GreetingNeedsAllOfItsBytes) {
  struct Case {
    std::string in;
    Socks5Status status;
    std::size_t consumed;
  } cases[] = {
      {"", Socks5Status::kNeedMore, 0},
      {B({5}), Socks5Status::kNeedMore, 0},
      {B({5, 0}), Socks5Status::kOk, 2},              // zero methods
      {B({5, 1, 2}), Socks5Status::kOk, 3},           // only user/password offered
      {B({5, 2, 0}), Socks5Status::kNeedMore, 0},     // one method still missing
      {B({5, 2, 0, 2, 5, 1}), Socks5Status::kOk, 4},  // request pipelined behind
      {B({4, 1}), Socks5Status::kBadVersion, 0},
  };
  for (const auto& c : cases) {
    auto g = ParseSocks5Greeting(c.in);
    EXPECT_EQ(g.status, c.status) << testing::PrintToString(c.in);
    EXPECT_EQ(g.consumed, c.consumed) << testing::PrintToString(c.in);
  }
}

// A request is version, command, reserved byte, address type, address, then a big-endian port. For
// example, 0x01 0xbb is 443. Sizes follow the type: IPv4 gives 4+4+2=10, and a name of length 11
// gives 4+1+11+2=18. IPv6 gives 4+16+2=22, and an IPv4-mapped IPv6 address is printed in dotted
// form. Only command 1 passes. Version, command and address type are judged from the first four
// bytes alone.
TEST(Socks5, RequestDecodesEachAddressType) {
  struct Case {
    std::string in;
    Socks5Status status;
    std::string target;
    std::size_t consumed;
  } cases[] = {
      {B({5, 1, 0, 1, 10, 0, 0, 7, 0x01, 0xbb}), Socks5Status::kOk, "10.0.0.7:443", 10},
      {B({5, 1, 0, 3, 11}) + "example.com" + B({0, 80}), Socks5Status::kOk, "example.com:80", 18},
      {B({5, 1, 0, 3, 0, 0x1f, 0x90}), Socks5Status::kOk, ":8080", 7},  // empty name
      {B({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
       Socks5Status::kOk, "[2001:db8::1]:8080", 22},
      {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2, 0, 22}),
       Socks5Status::kOk, "192.168.1.2:22", 22},
      // Partial requests wait for more.
      {B({5, 1, 0}), Socks5Status::kNeedMore, "", 0},
      {B({5, 1, 0, 1, 10, 0}), Socks5Status::kNeedMore, "", 0},
      {B({5, 1, 0, 3, 11}) + "exam", Socks5Status::kNeedMore, "", 0},
      {B({5, 1, 0, 1, 10, 0, 0, 7, 1}), Socks5Status::kNeedMore, "", 0},
      // Judged as soon as the four fixed bytes are there.
      {B({4, 1, 0, 1}), Socks5Status::kBadVersion, "", 0},
      {B({5, 3, 0, 1}), Socks5Status::kCommandNotSupported, "", 0},  // UDP ASSOCIATE
      {B({5, 2, 0, 1}), Socks5Status::kCommandNotSupported, "", 0},  // BIND
      {B({5, 1, 0, 2}), Socks5Status::kAddressTypeNotSupported, "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseSocks5Request(c.in);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.in);
    EXPECT_EQ(r.target, c.target) << testing::PrintToString(c.in);
    EXPECT_EQ(r.consumed, c.consumed) << testing::PrintToString(c.in);
  }
}

// Every reply has the same ten-byte shape: version 5, the code, a zero reserved byte, address type
// 1, and zero address and port bytes. The codes shown are 7 for an unsupported command and 0 for
// success.
TEST(Socks5, RepliesAreTenBytesWithZeroAddress) {
  auto r = Socks5Reply(kSocks5CommandNotSupported);
  EXPECT_EQ(std::string(r.begin(), r.end()), B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  r = Socks5Reply(kSocks5Succeeded);
  EXPECT_EQ(std::string(r.begin(), r.end()), B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// FormatIPv6 reads 16 bytes from a pointer. Only a run of two or more zero groups is compressed,
// so a lone trailing zero stays "0". Of equal runs, the first wins: fe80,0,0,0,abcd,0,0,0 becomes
// "fe80::abcd:0:0:0". Only the ::ffff: prefix is printed as dotted IPv4.
TEST(Addresses, IPv6TextIsCanonical) {
  struct Case {
    std::array<std::uint8_t, 16> b;
    std::string text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
      {{0x20, 0x01, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0}, "2001:1:2:3:4:5:6:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "1.2.3.4"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPv6(c.b.data()), c.text);
}

// ConnectTarget appends 443 only when the text has no colon, so a bare IPv6 literal passes
// unchanged. ForwardTarget appends 80 and also wraps an unbracketed IPv6 literal in brackets.
TEST(Addresses, TargetsGetTheirDefaultPorts) {
  EXPECT_EQ(ConnectTarget("example.com"), "example.com:443");
  EXPECT_EQ(ConnectTarget("example.com:8443"), "example.com:8443");
  EXPECT_EQ(ConnectTarget("[::1]:443"), "[::1]:443");
  EXPECT_EQ(ConnectTarget("::1"), "::1");  // has a colon: used as it is

  EXPECT_EQ(ForwardTarget("example.com"), "example.com:80");
  EXPECT_EQ(ForwardTarget("example.com:8080"), "example.com:8080");
  EXPECT_EQ(ForwardTarget("localhost"), "localhost:80");
  EXPECT_EQ(ForwardTarget("[2001:db8::1]:81"), "[2001:db8::1]:81");
  EXPECT_EQ(ForwardTarget("[2001:db8::1]"), "[2001:db8::1]:80");
  EXPECT_EQ(ForwardTarget("2001:db8::1"), "[2001:db8::1]:80");
}

// The results are host, requestURI and path. host is the authority as written, minus user
// information and an empty port. requestURI is what goes upstream: "/" when the path is empty, the
// query kept verbatim and the fragment dropped. path is the percent-decoded path without the
// query, so escapes there must be valid. For CONNECT, the target must be a bare host with an
// optional numeric port no greater than 65535.
TEST(RequestTarget, Forms) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string host, uri, path;
  } cases[] = {
      {"GET", "/orvantix-proxy.pac?x=1", true, "", "/orvantix-proxy.pac?x=1",
       "/orvantix-proxy.pac"},
      {"GET", "http://Example.com:8080/a%20b?q", true, "Example.com:8080", "/a%20b?q", "/a b"},
      {"GET", "http://example.com", true, "example.com", "/", ""},
      {"GET", "http://user:pw@example.com/x", true, "example.com", "/x", "/x"},
      {"GET", "http://example.com?q=1", true, "example.com", "/?q=1", ""},
      {"GET", "http://[::1]:81/", true, "[::1]:81", "/", "/"},
      {"OPTIONS", "*", true, "", "*", "*"},
      {"CONNECT", "example.com:443", true, "example.com:443", "/", ""},
      {"CONNECT", "example.com", true, "example.com", "/", ""},
      {"CONNECT", "[2001:db8::1]:443", true, "[2001:db8::1]:443", "/", ""},
      {"GET", "/bad%zzescape", false, "", "", ""},
      {"GET", "example.com/x", false, "", "", ""},  // no scheme, no slash
      {"GET", ":80/x", false, "", "", ""},
      {"CONNECT", "example.com:https", false, "", "", ""},
      {"GET", "http://example.com:8x/", false, "", "", ""},
      // A fragment never travels: path and query only.
      {"GET", "/frag#x", true, "", "/frag", "/frag"},
      {"GET", "/p?q=1#top", true, "", "/p?q=1", "/p"},
      {"GET", "/p#a?b", true, "", "/p", "/p"},
      {"GET", "http://example.com/p?q#f", true, "example.com", "/p?q", "/p"},
      {"GET", "http://example.com#f", true, "example.com", "/", ""},
      {"GET", "/orvantix-proxy.pac#x", true, "", "/orvantix-proxy.pac", "/orvantix-proxy.pac"},
      // The host as written, without user information; an empty port is
      // the scheme's own.
      {"GET", "http://exa%6Dple.com/", true, "exa%6Dple.com", "/", "/"},
      {"GET", "http://example.com:/x", true, "example.com", "/x", "/x"},
      {"GET", "http://[::1]/", true, "[::1]", "/", "/"},
      {"GET", "http://u@[::1]:/", true, "[::1]", "/", "/"},
      {"GET", "http://example.com/a%2Fb?x=%20", true, "example.com", "/a%2Fb?x=%20", "/a/b"},
      {"GET", "ftp://example.com/f", true, "example.com", "/f", "/f"},
      {"GET", "http:/p", true, "", "/p", "/p"},  // no authority: the Host field names the target
      {"GET", "mailto:x?y", true, "", "x?y", ""},
      // The query passes as written, whatever it holds.
      {"GET", "http://example.com/s?q=100%&a[]=1|2", true, "example.com", "/s?q=100%&a[]=1|2",
       "/s"},
      {"GET", "http://example.com?q=%zz", true, "example.com", "/?q=%zz", ""},
      {"GET", "/s?q=100%", true, "", "/s?q=100%", "/s"},
      {"CONNECT", "user@example.com:443", true, "example.com:443", "/", ""},
      // Addresses no request can be sent to.
      {"GET", "http://example.com:99999/", false, "", "", ""},
      {"GET", "http://example.com:80:80/", false, "", "", ""},
      {"GET", "http://exa mple.com/", false, "", "", ""},
      {"GET", "http://[::1/", false, "", "", ""},
      {"GET", "http://h/%zz", false, "", "", ""},
      {"CONNECT", "exa/mple.com:443", false, "", "", ""},
      {"CONNECT", "example.com:443/x", false, "", "", ""},
      {"CONNECT", "example.com:443?x", false, "", "", ""},
      {"CONNECT", "example.com:99999", false, "", "", ""},
      {"CONNECT", "example.com:", false, "", "", ""},
      {"CONNECT", "2001:db8::1", false, "", "", ""},
      {"CONNECT", "http://example.com:443", false, "", "", ""},
  };
  // Fields are compared only when the parse succeeded and was expected to. A failed parse has no
  // value to read.
  for (const auto& c : cases) {
    auto t = ParseRequestTarget(c.method, c.target);
    EXPECT_EQ(t.ok(), c.ok) << c.method << " " << c.target;
    if (!t.ok() || !c.ok) continue;
    EXPECT_EQ(t->host, c.host) << c.target;
    EXPECT_EQ(t->requestURI, c.uri) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
  }
}

// Feeds a complete head in one call and expects all of it used, the head finished and no error. On
// failure it returns an empty RequestHead so the test reports the error instead of crashing.
RequestHead MustParse(const std::string& text) {
  RequestReader r;
  util::Error err;
  std::size_t used = r.FeedHead(text, &err);
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(r.HeadDone());
  EXPECT_EQ(used, text.size());
  auto h = r.Head();
  EXPECT_TRUE(h.ok()) << h.error();
  return h.ok() ? *h : RequestHead{};
}

TEST(PAC, WhichRequestsAreServed) {
  struct Case {
    std::string head;
    bool pac;
  } cases[] = {
      {"GET /orvantix-proxy.pac HTTP/1.1\r\nHost: anything.example\r\n\r\n", true},
      {"HEAD /orvantix-proxy.pac HTTP/1.1\r\n\r\n", true},
      {"GET /orvantix-proxy.pac.bak HTTP/1.1\r\n\r\n", true},  // prefix test
      {"GET /orvantix%2Dproxy.pac HTTP/1.1\r\n\r\n", true},    // decoded path
      {"GET http://LOCALHOST:40000/orvantix-proxy.pac HTTP/1.1\r\n\r\n", true},
      {"GET http://127.0.0.1:40000/orvantix-proxy.pac?v=2 HTTP/1.1\r\n\r\n", true},
      {"GET http://localhost/orvantix-proxy.pac HTTP/1.1\r\n\r\n", false},  // no port
      {"GET http://example.com:40000/orvantix-proxy.pac HTTP/1.1\r\n\r\n", false},
      {"POST /orvantix-proxy.pac HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"get /orvantix-proxy.pac HTTP/1.1\r\n\r\n", false},  // method is case-sensitive
      {"GET /other.pac HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPACRequest(MustParse(c.head)), c.pac) << c.head;
}

// BuildPACResponse falls back to FallbackPACScript when the script is empty. Passing false drops
// the body but keeps the same Content-Length, as a HEAD answer does.
TEST(PAC, ResponseHeadAndFallback) {
  const std::string head81 =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-ns-proxy-autoconfig; charset=utf-8\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate\r\n"
      "Content-Length: 81\r\n"
      "Connection: close\r\n"
      "\r\n";
  const std::string fallback =
      "function FindProxyForURL(url, host) { return \"SOCKS5 127.0.0.1:40000; DIRECT\"; }\n";
  // Guards the literal "Content-Length: 81" in head81 against edits to the fallback text.
  ASSERT_EQ(fallback.size(), 81u);
  EXPECT_EQ(FallbackPACScript("127.0.0.1:40000"), fallback);
  EXPECT_EQ(BuildPACResponse("", "127.0.0.1:40000", true), head81 + fallback);
  EXPECT_EQ(BuildPACResponse("", "127.0.0.1:40000", false), head81);
  std::string script = "function FindProxyForURL(u, h) { return \"DIRECT\"; } // é";
  auto resp = BuildPACResponse(script, "127.0.0.1:40000", true);
  // Content-Length counts bytes, not characters: the "é" in the script is two bytes in UTF-8.
  EXPECT_NE(resp.find("Content-Length: " + std::to_string(script.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(resp.substr(resp.size() - script.size()), script);
}

// The target's authority replaces the client's Host field, and every Proxy-* field is removed
// regardless of case. Other fields keep their order, and their values are trimmed of surrounding
// spaces.
TEST(Forwarding, OriginFormDropsOnlyTheProxyFields) {
  auto h = MustParse(
      "GET http://example.com/a/b?c=d HTTP/1.0\r\n"
      "Host: ignored.example\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "User-Agent: t/1\r\n"
      "proxy-authorization: Basic eA==\r\n"
      "Proxy-Authenticate: x\r\n"
      "Connection: keep-alive\r\n"
      "X-Custom:  v \r\n"
      "\r\n");
  EXPECT_EQ(h.host, "example.com");
  // The client's own version: the answer is relayed to it unchanged.
  EXPECT_EQ(SerializeOriginForm(h),
            "GET /a/b?c=d HTTP/1.0\r\n"
            "Host: example.com\r\n"
            "User-Agent: t/1\r\n"
            "Connection: keep-alive\r\n"
            "X-Custom: v\r\n"
            "\r\n");
  // Origin-form target: the Host field names the target.
  auto o = MustParse("GET /x HTTP/1.1\r\nhost: web.test:81\r\n\r\n");
  // With an origin-form target, host comes from the Host field instead. The field name is matched
  // case-insensitively and emitted as "Host".
  EXPECT_EQ(o.host, "web.test:81");
  EXPECT_EQ(SerializeOriginForm(o), "GET /x HTTP/1.1\r\nHost: web.test:81\r\n\r\n");
}

// FeedHead still finishes the head. The duplicate shows up only as a failed Head() result.
TEST(Forwarding, DuplicateHostIsRefused) {
  RequestReader r;
  util::Error err;
  std::string text = "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
  r.FeedHead(text, &err);
  ASSERT_TRUE(r.HeadDone());
  EXPECT_FALSE(r.Head().ok());
}

// Feeds text in pieces of the given size, as reads from a socket would.
std::string Reframe(const std::string& text, std::size_t piece, std::string* rest,
                    bool* failed = nullptr) {
  RequestReader r;
  std::string buffered, out;
  std::size_t off = 0;
  util::Error err;
  // Head phase: each round appends one more piece and drops the prefix FeedHead used. If the input
  // runs out before the head is done, that counts as failure, just like a reported error.
  while (!r.HeadDone()) {
    buffered += text.substr(off, piece);
    off += piece;
    buffered.erase(0, r.FeedHead(buffered, &err));
    if (err || (off >= text.size() && !r.HeadDone())) {
      if (failed) *failed = true;
      return "";
    }
  }
  // Body phase: FeedBody appends the body bytes it recognises to out. The loop stops once the body
  // is complete or no input remains.
  for (;;) {
    buffered.erase(0, r.FeedBody(buffered, &out, &err));
    if (err) {
      if (failed) *failed = true;
      return out;
    }
    if (r.Done() || off >= text.size()) break;
    buffered += text.substr(off, piece);
    off += piece;
  }
  *rest = buffered + (off < text.size() ? text.substr(off) : "");
  return out;
}

// Piece sizes of 1, 3, 7 and 4096 split chunk-size lines, CRLFs and trailers at different points.
// The output must come out identical every time.
TEST(Forwarding, BodyKeepsItsFramingAndLeavesTheRest) {
  const std::string chunked =
      "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /next HTTP/1.1\r\n\r\n";
  const std::string lastOnly =
      "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\nrest";
  const std::string sized =
      "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello worldGET /next";
  for (std::size_t piece : {1, 3, 7, 4096}) {
    std::string rest;
    // The body as the client framed it: chunk extensions and trailers too.
    std::string out = Reframe(chunked, piece, &rest);
    EXPECT_EQ(out, "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n") << piece;
    EXPECT_EQ(rest, "GET /next HTTP/1.1\r\n\r\n") << piece;

    // The last chunk alone, its trailer arriving in later reads.
    out = Reframe(lastOnly, piece, &rest);
    EXPECT_EQ(out, "0\r\nX-T: 1\r\n\r\n") << piece;
    EXPECT_EQ(rest, "rest") << piece;

    out = Reframe(sized, piece, &rest);
    EXPECT_EQ(out, "hello world") << piece;
    EXPECT_EQ(rest, "GET /next") << piece;
  }
}

// These heads are rejected: a request line with no target or version, an unknown HTTP version, a
// field line without a colon, and both Content-Length and Transfer-Encoding together. So are a
// non-numeric length and a field that pushes the head past kMaxRequestHead.
TEST(Forwarding, MalformedAndOversizedHeadsFail) {
  std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n";
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      huge,
  };
  for (const auto& text : bad) {
    bool failed = false;
    std::string rest;
    Reframe(text, 8192, &rest, &failed);
    EXPECT_TRUE(failed) << text.substr(0, 60);
  }
  bool failed = false;
  std::string rest;
  // The head here is valid. The failure must come from FeedBody, when it reads a chunk size that
  // is not hexadecimal.
  Reframe("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzzzz\r\n", 8192, &rest, &failed);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace dovrelinth::proxy
