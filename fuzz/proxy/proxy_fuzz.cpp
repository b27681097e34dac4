// libFuzzer target for the local proxy's I/O-free protocol code: the first
// byte picks SOCKS5 or HTTP as the server does, then the input is fed in
// pieces the way socket reads would deliver it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/protocol.h"

using namespace dovrelinth::proxy;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzSOCKS5(std::string_view in) {
  auto g = ParseSocks5Greeting(in);
  Check(g.consumed <= in.size());
  if (g.status != Socks5Status::kOk) return;
  auto rest = in.substr(g.consumed);
  auto r = ParseSocks5Request(rest);
  Check(r.consumed <= rest.size());
  if (r.status == Socks5Status::kOk) {
    // Every target ends in ":" and a decimal port (the host is taken as sent).
    auto colon = r.target.rfind(':');
    Check(colon != std::string::npos && colon + 1 < r.target.size());
    Check(r.target.find_first_not_of("0123456789", colon + 1) == std::string::npos);
  }
}

void FuzzHTTP(std::string_view in, std::size_t piece) {
  RequestReader reader;
  std::string buffered;
  std::size_t off = 0;
  dovrelinth::util::Error err;
  while (!reader.HeadDone() && off < in.size()) {
    buffered.append(in.substr(off, piece));
    off += piece;
    std::size_t used = reader.FeedHead(buffered, &err);
    Check(used <= buffered.size());
    buffered.erase(0, used);
    if (err) return;
  }
  if (!reader.HeadDone()) return;
  auto head = reader.Head();
  if (!head) return;
  (void)IsPACRequest(*head);
  (void)ConnectTarget(head->host);
  (void)ForwardTarget(head->host);
  std::string out = SerializeOriginForm(*head);
  // The re-serialised head is one head: it ends at its first empty line.
  Check(out.size() >= 4 && out.find("\r\n\r\n") == out.size() - 4);
  std::string body, taken;
  for (;;) {
    std::size_t used = reader.FeedBody(buffered, &body, &err);
    Check(used <= buffered.size());
    taken.append(buffered, 0, used);
    // The body goes on exactly as it was read.
    Check(body == taken);
    buffered.erase(0, used);
    if (err || reader.Done() || off >= in.size()) break;
    buffered.append(in.substr(off, piece));
    off += piece;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the read size; the rest is what the client sent.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (IsSOCKS5(static_cast<std::uint8_t>(in[0])))
    FuzzSOCKS5(in);
  else
    FuzzHTTP(in, piece);
  (void)ParseRequestTarget("GET", in);
  (void)ParseRequestTarget("CONNECT", in);
  return 0;
}
