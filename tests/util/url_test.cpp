// The edge cases of addresses and links, in one place: every module that
// reads "host:port" text or a URL goes through these two helpers.
#include <gtest/gtest.h>

#include "util/hostport.h"
#include "util/url.h"

namespace u = dovrelinth::util;

namespace {

// Marks a refused port; no real port is negative, so it cannot collide with a parsed value.
constexpr int kNoPort = -1;

// SplitHostPort only splits the text. It checks brackets and colons but not the values, so empty
// parts, out-of-range or signed ports, and spaces all pass through for ParsePort or the caller to
// judge.
TEST(HostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port;  // when ok
    std::string err;         // the reason, "" when the split succeeds
  } cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"10.0.0.1:80", "10.0.0.1", "80", ""},
      {"[2001:db8::1]:8080", "2001:db8::1", "8080", ""},
      {"[fe80::1%eth0]:51820", "fe80::1%eth0", "51820", ""},
      {"[127.0.0.1]:1", "127.0.0.1", "1", ""},
      {"host:", "host", "", ""},            // empty port: the caller decides
      {":80", "", "80", ""},                // empty host: the caller decides
      {"host:99999", "host", "99999", ""},  // the port is text here
      {"host:+80", "host", "+80", ""},      // likewise
      {" host :80", " host ", "80", ""},    // nothing is trimmed
      {"example.com", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[2001:db8::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"2001:db8::1", "", "", "too many colons in address"},
      {"2001:db8::1:80", "", "", "too many colons in address"},
      {"127.0.0.1:80:90", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = u::SplitHostPort(c.in);
    // An error case requires the whole message, which wraps the reason as "address <input>:
    // <reason>"; for example, "example.com" gives "address example.com: missing port in address".
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << got->host << " / " << got->port;
      EXPECT_EQ(got.error().Message(), "address " + c.in + ": " + c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// ParsePort accepts only ASCII decimal digits, any number of leading zeros, and values from 0 to
// 65535. A sign, spaces, a hex prefix or a digit run that overflows is refused rather than
// wrapped.
TEST(HostPort, PortNumbers) {
  struct Case {
    std::string in;
    int want;  // kNoPort: refused
  } cases[] = {
      {"80", 80},
      {"0", 0},
      {"65535", 65535},
      {"0080", 80},
      {"00000000000000065535", 65535},
      {"65536", kNoPort},
      {"99999", kNoPort},
      {"99999999999999999999999", kNoPort},
      {"", kNoPort},
      {"+80", kNoPort},
      {"-1", kNoPort},
      {"-0", kNoPort},
      {" 80", kNoPort},
      {"80 ", kNoPort},
      {"8x", kNoPort},
      {"0x50", kNoPort},
      {"\xd9\xa8\xd9\xa0", kNoPort},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    auto got = u::ParsePort(c.in);
    EXPECT_EQ(got ? int(*got) : kNoPort, c.want) << c.in;
  }
  // JoinHostPort brackets a host that contains a colon, so "::1" becomes "[::1]:8080", and leaves
  // an empty host empty, giving ":80".
  EXPECT_EQ(u::JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(u::JoinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(u::JoinHostPort("", "80"), ":80");
}

// ParseURL lowercases the scheme but keeps the host's case. It percent-decodes the host: %2E
// becomes a dot, so the host is a single name and not 127.0.0.1. It keeps the port text as written
// and does not resolve "..". href is rebuilt: an empty path gets "/", and spaces, non-ASCII path
// bytes and some query characters are percent-encoded.
TEST(URL, Table) {
  struct Case {
    std::string in;
    std::string scheme, host, port, path, query, href;  // when parsed
    // False when the scheme is not followed by "//". The rest is then path, so in
    // "example.com:8080" the part "example.com" is taken as the scheme.
    bool authority = true;
  } cases[] = {
      {"https://example.com", "https", "example.com", "", "", "", "https://example.com/"},
      {"HTTP://LocalHost:8080/a", "http", "LocalHost", "8080", "/a", "", "http://LocalHost:8080/a"},
      {"http://user:pw@127.0.0.1:40000/x?y=1#z", "http", "127.0.0.1", "40000", "/x", "y=1",
       "http://user:pw@127.0.0.1:40000/x?y=1#z"},
      {"http://localhost@evil.com/", "http", "evil.com", "", "/", "", "http://localhost@evil.com/"},
      {"http://[2001:db8::1]:8080/x", "http", "2001:db8::1", "8080", "/x", "",
       "http://[2001:db8::1]:8080/x"},
      {"http://h:65535/", "http", "h", "65535", "/", "", "http://h:65535/"},
      {"http://h:0/", "http", "h", "0", "/", "", "http://h:0/"},
      {"http://h:00080/", "http", "h", "00080", "/", "", "http://h:00080/"},
      {"http://h:/", "http", "h", "", "/", "", "http://h:/"},
      {"http://%6cocalhost/", "http", "localhost", "", "/", "", "http://%6cocalhost/"},
      {"http://evil.example%2E127.0.0.1/", "http", "evil.example.127.0.0.1", "", "/", "",
       "http://evil.example%2E127.0.0.1/"},
      {"https://*.example.com/", "https", "*.example.com", "", "/", "", "https://*.example.com/"},
      {"http://EXAMPLE.com/x/../y", "http", "EXAMPLE.com", "", "/x/../y", "",
       "http://EXAMPLE.com/x/../y"},
      // No host: an empty authority, or none at all.
      {"http:///path", "http", "", "", "/path", "", "http:///path"},
      {"http://", "http", "", "", "", "", "http:///"},
      {"https:/x", "https", "", "", "/x", "", "https:/x", false},
      {"https:example.com", "https", "", "", "example.com", "", "https:example.com", false},
      {"example.com:8080", "example.com", "", "", "8080", "", "example.com:8080", false},
      // What browsers take after the host is encoded, not refused.
      {"https://example.com/a b", "https", "example.com", "", "/a b", "",
       "https://example.com/a%20b"},
      {"https://vi.wikipedia.org/wiki/Việt_Nam", "https", "vi.wikipedia.org", "", "/wiki/Việt_Nam",
       "", "https://vi.wikipedia.org/wiki/Vi%E1%BB%87t_Nam"},
      {"https://shop.example/s?f[c]=\"red\"#a#b", "https", "shop.example", "", "/s",
       "f%5Bc%5D=%22red%22", "https://shop.example/s?f%5Bc%5D=%22red%22#a%23b"},
      {"http://localhost:9/a b?q=$(id)&x=1", "http", "localhost", "9", "/a b", "q=$(id)&x=1",
       "http://localhost:9/a%20b?q=$(id)&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = u::ParseURL(c.in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->hasAuthority, c.authority);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    // portNumber is present exactly when the port text is non-empty, so "h:/" has no number. When
    // present, it must equal ParsePort of the text: "00080" gives 80.
    EXPECT_EQ(got->portNumber.has_value(), !c.port.empty());
    if (got->portNumber) {
      EXPECT_EQ(*got->portNumber, *u::ParsePort(c.port));
    }
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->query, c.query);
    EXPECT_EQ(got->href, c.href);
  }
}

// encodedHost and tail keep the input's bytes. No percent-decoding happens (%6c and %2F stay), the
// brackets around an IPv6 host stay, and nothing is encoded ("/a b" stays). Neither field holds
// the userinfo or the port; with no authority the tail is everything after the scheme's colon.
TEST(URL, HostAndTailAsWritten) {
  struct Case {
    std::string in, encodedHost, tail;
  } cases[] = {
      {"http://%6cocalhost:81/a%2Fb?q=%20#f", "%6cocalhost", "/a%2Fb?q=%20#f"},
      {"http://u:p@[2001:DB8::1]:8080", "[2001:DB8::1]", ""},
      {"http://10.0.0.1?x", "10.0.0.1", "?x"},
      {"https://example.com/a b", "example.com", "/a b"},
      {"http:///path", "", "/path"},
      {"mailto:x@example.com", "", "x@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = u::ParseURL(c.in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->encodedHost, c.encodedHost);
    EXPECT_EQ(got->tail, c.tail);
  }
}

// Only a port outside 0..65535 yields kURLPortOutOfRange. Every other refusal is a different
// error: backslashes, a host followed by junk after decoding, spaces, non-ASCII hosts, control
// bytes, bad percent escapes, and a missing or malformed scheme.
TEST(URL, Refused) {
  struct Case {
    std::string in;
    std::string badPort;  // set when the port is the fault
  } cases[] = {
      {"http://host.com:99999/", "99999"},
      {"http://h:65536/", "65536"},
      {"socks5://10.0.0.5:0000099999", "0000099999"},
      {"http://evil.com\\@127.0.0.1/", ""},  // browsers open evil.com
      {"http://127.0.0.1\\x", ""},
      {"https://example.com/a\\b", ""},
      // Hosts that end before the authority does (an older Boost.URL reads
      // the first as host 127.0.0.1 with the path ".evil.com/").
      {"http://127.0.0.1%2Eevil.com/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://1.2.3.4x/", ""},
      {"http://[::1]x/", ""},
      {"http://h:80x/", ""},
      {"http://a:b:c/", ""},
      {"http://h:+80/", ""},
      {"http://h:-1/", ""},
      {"http://h:8x/", ""},
      {"http://exa mple.com/", ""},
      {"http://user name@h/", ""},
      {"http://ví-dụ.vn/", ""},
      {"http://[::1/", ""},
      {"http://[v1.x/", ""},
      {"http://example.com/a\nb", ""},
      {"http://example.com/\x7f", ""},
      {" http://example.com/", ""},  // callers trim first
      {"localhost", ""},
      {"://example.com", ""},
      {"127.0.0.1:8080/x", ""},
      {"", ""},
      {"http://h/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = u::ParseURL(c.in);
    ASSERT_FALSE(got) << got->href;
    // Is must match exactly the cases with badPort set, so "h:80x" and "h:+80" count as malformed,
    // not as out of range.
    EXPECT_EQ(got.error().Is(u::kURLPortOutOfRange), !c.badPort.empty()) << got.error();
    if (!c.badPort.empty()) {
      // Root reaches the innermost error, whose message is the port text as written, leading zeros
      // included: "0000099999".
      EXPECT_EQ(got.error().Root().Message(), c.badPort);
    }
  }
}

}  // namespace
