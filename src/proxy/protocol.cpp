#include "proxy/protocol.h"

#include <limits>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include "util/format.h"
#include "util/hostport.h"
#include "util/url.h"

namespace dovrelinth::proxy {

namespace http = boost::beast::http;

namespace {

// The host to connect to as the URL wrote it (an IPv6 literal in its
// brackets, user information left out), with the port when one is written.
std::string hostOf(const util::URL& url) {
  return url.port.empty() ? url.encodedHost : url.encodedHost + ":" + url.port;
}

util::Error invalidURL(const util::Error& err) {
  if (err.Is(util::kURLPortOutOfRange)) return util::Error::New("invalid port after host");
  return util::Error::Wrap("invalid URI for request", err);
}

// CONNECT's authority-form: "host:port", or a host alone (port 443 is added
// when dialling). The host must be one a URL could name, with nothing after
// the port.
util::Result<std::string> authorityHost(std::string_view raw) {
  if (raw.find(':') != std::string_view::npos) {
    auto hp = util::SplitHostPort(raw);
    if (!hp) return hp.error();
    if (!util::ParsePort(hp->port)) return util::Error::New("invalid port after host");
  }
  auto url = util::ParseURL("http://" + std::string(raw));
  if (!url) return invalidURL(url.error());
  if (!url->tail.empty()) return util::Error::New("invalid URI for request");
  return hostOf(*url);
}

}  // namespace

// ---- SOCKS5 ----

Socks5Greeting ParseSocks5Greeting(std::string_view in) {
  Socks5Greeting g;
  if (in.size() < 2) return g;
  if (static_cast<std::uint8_t>(in[0]) != kSocks5Version) {
    g.status = Socks5Status::kBadVersion;
    return g;
  }
  std::size_t n = 2 + static_cast<std::uint8_t>(in[1]);
  if (in.size() < n) return g;
  g.status = Socks5Status::kOk;
  g.consumed = n;
  return g;
}

Socks5Request ParseSocks5Request(std::string_view in) {
  Socks5Request r;
  if (in.size() < 4) return r;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  if (b(0) != kSocks5Version) {
    r.status = Socks5Status::kBadVersion;
    return r;
  }
  if (b(1) != kSocks5CmdConnect) {
    r.status = Socks5Status::kCommandNotSupported;
    return r;
  }
  std::string host;
  std::size_t off = 4;
  switch (b(3)) {
    case kSocks5AtypIPv4:
      if (in.size() < off + 4) return r;
      host = fmt::format("{}.{}.{}.{}", b(4), b(5), b(6), b(7));
      off += 4;
      break;
    case kSocks5AtypDomain: {
      if (in.size() < off + 1) return r;
      std::size_t len = b(4);
      if (in.size() < off + 1 + len) return r;
      host = std::string(in.substr(off + 1, len));
      off += 1 + len;
      break;
    }
    case kSocks5AtypIPv6: {
      if (in.size() < off + 16) return r;
      std::uint8_t a[16];
      for (int i = 0; i < 16; ++i) a[i] = b(off + i);
      host = FormatIPv6(a);
      off += 16;
      break;
    }
    default:
      r.status = Socks5Status::kAddressTypeNotSupported;
      return r;
  }
  if (in.size() < off + 2) return r;
  unsigned port = (static_cast<unsigned>(b(off)) << 8) | b(off + 1);
  off += 2;
  r.status = Socks5Status::kOk;
  r.consumed = off;
  r.target = util::JoinHostPort(host, std::to_string(port));
  return r;
}

std::array<std::uint8_t, 10> Socks5Reply(std::uint8_t code) {
  return {kSocks5Version, code, 0x00, kSocks5AtypIPv4, 0, 0, 0, 0, 0, 0};
}

// ---- addresses ----

std::string FormatIPv6(const std::uint8_t* p) {
  bool mapped = p[10] == 0xff && p[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = p[i] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", p[12], p[13], p[14], p[15]);

  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(p[2 * i]) << 8) | p[2 * i + 1];
  // Longest run of zero groups (the first one on a tie); a single zero
  // group is never shortened.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// ---- request target ----

util::Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view raw) {
  RequestTarget t;
  // A fragment is the client's own business and never travels upstream.
  raw = raw.substr(0, raw.find('#'));
  if (raw.empty()) return util::Error::New("empty request target");
  if (raw == "*") {
    t.requestURI = "*";
    t.path = "*";
    return t;
  }

  if (method == "CONNECT" && raw[0] != '/') {
    auto host = authorityHost(raw);
    if (!host) return host.error();
    t.host = std::move(*host);
    t.requestURI = "/";
    return t;
  }
  std::string_view pathAndQuery = raw;
  if (raw[0] != '/') {
    // Absolute-form. The query goes on as the client wrote it, as in
    // origin-form: only the part before it is read as a URL.
    if (raw[0] == ':') return util::Error::New("missing protocol scheme");
    const std::string_view beforeQuery = raw.substr(0, raw.find('?'));
    auto url = util::ParseURL(beforeQuery);
    if (!url) return invalidURL(url.error());
    // What follows the authority (or the scheme), query included.
    const std::string_view rest = raw.substr(beforeQuery.size() - url->tail.size());
    if (!url->hasAuthority && !rest.starts_with('/')) {
      // A rootless ("opaque") target names no host.
      t.requestURI = rest.empty() ? "/" : std::string(rest);
      return t;
    }
    t.host = hostOf(*url);
    pathAndQuery = rest;
  }

  // Origin-form, or what follows the authority.
  std::string_view path = pathAndQuery.substr(0, pathAndQuery.find('?'));
  auto decoded = util::PercentDecode(path);
  if (!decoded) return util::Error::New("invalid URL escape");
  t.path = std::move(*decoded);
  t.requestURI = path.empty() ? "/" + std::string(pathAndQuery) : std::string(pathAndQuery);
  return t;
}

// ---- request reader ----

struct RequestReader::Impl {
  http::request_parser<http::buffer_body> parser;
  bool chunked = false;
  // The parser's decoded body lands here and is dropped: the body goes on
  // in the bytes the client sent.
  char scratch[kClientReadSize];

  Impl() {
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // No limit: bodies stream through. (boost::none trips a comparison bug in
    // this Beast version, so use the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

std::size_t RequestReader::FeedHead(std::string_view in, util::Error* err) {
  auto& p = impl_->parser;
  if (p.is_header_done() || in.empty()) return 0;
  boost::beast::error_code ec;
  // eager(false) semantics for the head: stop right after it.
  p.eager(false);
  std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  p.eager(true);
  if (ec == http::error::need_more) return used;
  if (ec) {
    *err = util::Error::New("malformed request head: " + ec.message());
    return used;
  }
  if (p.is_header_done()) impl_->chunked = p.chunked();
  return used;
}

bool RequestReader::HeadDone() const { return impl_->parser.is_header_done(); }

util::Result<RequestHead> RequestReader::Head() const {
  const auto& msg = impl_->parser.get();
  RequestHead h;
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  h.version = msg.version();
  std::string hostHeader;
  int hostFields = 0;
  for (const auto& f : msg) {
    h.fields.push_back({std::string(f.name_string()), std::string(f.value())});
    if (f.name() == http::field::host) {
      ++hostFields;
      hostHeader = std::string(f.value());
    }
  }
  if (hostFields > 1) return util::Error::New("too many Host headers");
  auto url = ParseRequestTarget(h.method, h.target);
  if (!url) return url.error();
  h.url = std::move(*url);
  h.host = h.url.host.empty() ? hostHeader : h.url.host;
  return h;
}

std::size_t RequestReader::FeedBody(std::string_view in, std::string* out, util::Error* err) {
  auto& im = *impl_;
  auto& p = im.parser;
  std::size_t total = 0;
  while (!p.is_done()) {
    p.get().body().data = im.scratch;
    p.get().body().size = sizeof(im.scratch);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // A chunked body always ends with at least "0\r\n\r\n" still to come,
    // so waiting for five bytes never stalls a valid body; it keeps Beast
    // (1.74) off a path where a last chunk and its trailer split across
    // reads trip an assertion of its own.
    if (im.chunked && in.size() - total < 5)
      ec = http::error::need_more;
    else if (total < in.size())
      used = p.put(boost::asio::const_buffer(in.data() + total, in.size() - total), ec);
    else
      ec = http::error::need_more;
    // What the parser took, as it came: chunk sizes, extensions, trailers.
    if (used > 0) out->append(in.data() + total, used);
    total += used;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) {
      *err = util::Error::New("malformed request body: " + ec.message());
      return total;
    }
    if (used == 0) break;
  }
  return total;
}

bool RequestReader::Done() const { return impl_->parser.is_done(); }

// ---- decisions and answers ----

bool IsPACRequest(const RequestHead& h) {
  if (h.method != "GET" && h.method != "HEAD") return false;
  if (!util::HasPrefix(h.url.path, kPACPath)) return false;
  if (h.url.host.empty()) return true;
  std::string host = util::ToLower(h.url.host);
  return util::HasPrefix(host, "127.0.0.1:") || util::HasPrefix(host, "localhost:");
}

std::string FallbackPACScript(std::string_view addr) {
  return fmt::format("function FindProxyForURL(url, host) {{ return \"SOCKS5 {}; DIRECT\"; }}\n",
                     addr);
}

std::string BuildPACResponse(std::string_view script, std::string_view addr, bool withBody) {
  std::string body = script.empty() ? FallbackPACScript(addr) : std::string(script);
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/x-ns-proxy-autoconfig; charset=utf-8\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      body.size());
  if (withBody) out += body;
  return out;
}

std::string ConnectTarget(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host) + ":443";
  return std::string(host);
}

std::string ForwardTarget(std::string_view host) {
  if (util::SplitHostPort(host)) return std::string(host);
  // A bracketed IPv6 literal without a port keeps its one pair of brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host) + ":80";
  return util::JoinHostPort(host, "80");
}

std::string SerializeOriginForm(const RequestHead& h) {
  std::string out;
  out.reserve(256);
  out += h.method;
  out += ' ';
  out += h.url.requestURI;
  // The answer goes back to the client unchanged, so the server must know
  // the version the client reads: a 1.0 client can read no chunked answer
  // and waits for the close that ends it.
  out += h.version == 10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ";
  out += h.host;
  out += "\r\n";
  for (const auto& f : h.fields) {
    if (util::EqualFold(f.name, "Host") || util::EqualFold(f.name, "Proxy-Connection") ||
        util::EqualFold(f.name, "Proxy-Authenticate") ||
        util::EqualFold(f.name, "Proxy-Authorization"))
      continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace dovrelinth::proxy
