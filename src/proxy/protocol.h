#pragma once
// The local proxy's protocol logic without any I/O: SOCKS5 greeting and
// request decoding, the replies, request-target handling, the PAC answer and
// the re-serialisation of a forwarded HTTP request. The connection code feeds
// these functions the bytes it has buffered; the fuzz target feeds them
// anything. Kept free of Asio's coroutine machinery so that clang can build it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace dovrelinth::proxy {

// Bytes read from a client at a time while its request is parsed.
inline constexpr std::size_t kClientReadSize = 8192;
// Largest request head accepted; a longer one is treated as malformed.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

inline constexpr std::string_view kPACPath = "/orvantix-proxy.pac";
inline constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";

// ---- SOCKS5 (RFC 1928), CONNECT without authentication only ----

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kSocks5CmdConnect = 0x01;
inline constexpr std::uint8_t kSocks5AtypIPv4 = 0x01;
inline constexpr std::uint8_t kSocks5AtypDomain = 0x03;
inline constexpr std::uint8_t kSocks5AtypIPv6 = 0x04;

inline constexpr std::uint8_t kSocks5Succeeded = 0x00;
inline constexpr std::uint8_t kSocks5ConnectionRefused = 0x05;
inline constexpr std::uint8_t kSocks5CommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocks5AddressTypeNotSupported = 0x08;

// The method choice: always "no authentication required".
inline constexpr std::array<std::uint8_t, 2> kSocks5MethodChoice = {0x05, 0x00};

// The first byte a client sends decides between SOCKS5 and HTTP.
inline bool IsSOCKS5(std::uint8_t first) { return first == kSocks5Version; }

enum class Socks5Status {
  kNeedMore,  // the input holds only a prefix of the message
  kOk,
  kBadVersion,               // close without reply
  kCommandNotSupported,      // reply kSocks5CommandNotSupported
  kAddressTypeNotSupported,  // reply kSocks5AddressTypeNotSupported
};

struct Socks5Greeting {
  Socks5Status status = Socks5Status::kNeedMore;
  std::size_t consumed = 0;  // bytes of the greeting, when kOk
};
// Version, method count, methods (not inspected).
Socks5Greeting ParseSocks5Greeting(std::string_view in);

struct Socks5Request {
  Socks5Status status = Socks5Status::kNeedMore;
  std::size_t consumed = 0;  // bytes of the request, when kOk
  std::string target;        // "host:port", an IPv6 host in brackets
};
// Version, command, reserved, address type, address, port. The command and
// the address type are judged as soon as their bytes are present.
Socks5Request ParseSocks5Request(std::string_view in);

// The 10-byte reply: version, code, reserved, IPv4, 0.0.0.0, port 0.
std::array<std::uint8_t, 10> Socks5Reply(std::uint8_t code);

// ---- addresses ----

// Text of a 16-byte address; an IPv4-mapped address is written as dotted
// IPv4, otherwise the shortest form with the longest zero run as "::".
std::string FormatIPv6(const std::uint8_t* b16);

// ---- HTTP ----

// What the request target says, as the proxy needs it.
struct RequestTarget {
  std::string host;        // authority's host[:port]; empty for origin-form
  std::string requestURI;  // path and query to send upstream ("/" at least), no fragment
  std::string path;        // percent-decoded path without query
};
// Parses a request target: origin-form, absolute-form, "*", or, for
// CONNECT, authority-form. Errors on targets an HTTP request cannot carry.
util::Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target);

struct HeaderField {
  std::string name;
  std::string value;
};

// The parsed head of the one request a connection's handler reads.
struct RequestHead {
  std::string method;
  std::string target;  // as received
  unsigned version = 11;
  std::vector<HeaderField> fields;  // in order, as received
  RequestTarget url;
  std::string host;  // url.host, else the Host header
};

// Reads one request head and then its body through Beast's parser. Feed it
// the buffered client bytes; it reports how much it used. After the head the
// parser only finds where the body ends: the body's bytes pass on as the
// client framed them (chunk extensions and trailers included).
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Consumes bytes of the head. Returns how many were used; *err is set on a
  // malformed or oversized head. HeadDone() tells when the head is complete.
  std::size_t FeedHead(std::string_view in, util::Error* err);
  bool HeadDone() const;
  // The head, once HeadDone(). Fails for heads the proxy refuses to handle
  // (bad target, more than one Host field).
  util::Result<RequestHead> Head() const;

  // Consumes body bytes, appending them unchanged to *out.
  std::size_t FeedBody(std::string_view in, std::string* out, util::Error* err);
  // True when the whole message (head and body) has been read.
  bool Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the request asks this proxy for its PAC script.
bool IsPACRequest(const RequestHead& head);
// The complete PAC answer; script empty means the fallback that sends
// everything to the SOCKS5 proxy at addr.
std::string BuildPACResponse(std::string_view script, std::string_view addr, bool withBody);
std::string FallbackPACScript(std::string_view addr);

// CONNECT: port 443 when the authority has no colon at all.
std::string ConnectTarget(std::string_view host);
// Plain forwarding: port 80 when the host carries no port.
std::string ForwardTarget(std::string_view host);

// The request head in origin form for the target: request line with path and
// query in the client's version (1.0 stays 1.0, anything else is sent as
// 1.1), a Host line, the other fields minus the three proxy fields.
std::string SerializeOriginForm(const RequestHead& head);

}  // namespace dovrelinth::proxy
