#include "warp/endpoints.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stop_token>
#include <mutex>

#include "runtime/runtime.h"
#include "util/asio.h"
#include "util/format.h"
#include "util/hostport.h"
#include "warp/published.h"
#include "wireguard/netip.h"

namespace dovrelinth::warp {
namespace {

constexpr std::chrono::seconds kLookupTimeout{3};

// Ordered IPv4 texts without duplicates.
class Collector {
 public:
  void Add(std::string_view text) {
    std::string_view t = util::TrimSpace(text);
    if (t.empty()) return;
    auto hp = util::SplitHostPort(t);
    std::string h(hp ? hp->host : t);
    const auto first = h.find_first_not_of("[]");
    if (first == std::string::npos) return;
    h = h.substr(first, h.find_last_not_of("[]") - first + 1);
    auto ip = wireguard::IpAddr::Parse(h);
    if (!ip) return;
    const wireguard::IpAddr v4 = ip->Unmap();
    if (!v4.Is4()) return;
    std::string s = v4.ToString();
    if (std::find(list_.begin(), list_.end(), s) == list_.end()) list_.push_back(std::move(s));
  }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::vector<std::string> list_;
};

// The IPv4 addresses the system resolver gives for host, in its order. No
// execution context is involved: the call may outlive any runtime.
std::vector<std::string> ResolveIPv4(const std::string& host) {
  namespace ops = asio::detail::socket_ops;
  std::vector<std::string> found;
  asio::detail::addrinfo_type hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  asio::detail::addrinfo_type* res = nullptr;
  boost::system::error_code ec;
  ops::getaddrinfo(host.c_str(), nullptr, hints, &res, ec);
  if (ec || !res) return found;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    asio::ip::udp::endpoint ep;
    if (ai->ai_family != AF_INET || ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    if (ep.address().is_v4()) found.push_back(ep.address().to_string());
  }
  ops::freeaddrinfo(res);
  return found;
}

// IPv4 addresses of host, in the order returned. The resolver blocks and
// cannot be interrupted, so with a runtime it runs as blocking work on its
// pool while this waits, bounded, and a stop ends the wait at once; the
// lookup then ends on its own and its answer goes nowhere.
std::vector<std::string> LookupIPv4(std::stop_token stop, const std::string& host,
                                    runtime::Runtime* rt, const testing::HostLookup& lookup) {
  if (!rt) return lookup(host);
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<std::string> addrs;
  };
  auto sh = std::make_shared<Shared>();
  const bool posted = rt->Blocking().Post([sh, host, lookup] {
    std::vector<std::string> found = lookup(host);
    {
      std::lock_guard lk(sh->mu);
      sh->addrs = std::move(found);
      sh->done = true;
    }
    sh->cv.notify_all();
  });
  if (!posted) return {};
  std::unique_lock lk(sh->mu);
  sh->cv.wait_for(lk, stop, kLookupTimeout, [&] { return sh->done; });
  return sh->done ? sh->addrs : std::vector<std::string>{};
}

}  // namespace

namespace testing {

std::vector<std::string> ResolveCandidateEndpointsWith(std::stop_token stop,
                                                       const WarpAccount* account,
                                                       runtime::Runtime* rt, HostLookup lookup) {
  Collector c;
  if (account) {
    c.Add(account->EndpointV4);
    if (!account->EndpointHost.empty()) {
      auto hp = util::SplitHostPort(account->EndpointHost);
      const std::string host(hp ? hp->host : std::string_view(account->EndpointHost));
      for (const auto& a : LookupIPv4(stop, host, rt, lookup)) c.Add(a);
    }
  }
  for (std::string_view a : kAnycastEndpointsV4) c.Add(a);

  std::vector<std::string> out;
  auto push = [&](const std::string& addr, int port) {
    std::string s = addr + ":" + std::to_string(port);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const auto& a : c.List()) push(a, kEndpointPort);
  for (int p : kAlternatePorts) push(c.List().front(), p);
  return out;
}

}  // namespace testing

std::vector<std::string> ResolveCandidateEndpoints(std::stop_token stop, const WarpAccount* account,
                                                   runtime::Runtime* rt) {
  return testing::ResolveCandidateEndpointsWith(std::move(stop), account, rt, ResolveIPv4);
}

}  // namespace dovrelinth::warp
