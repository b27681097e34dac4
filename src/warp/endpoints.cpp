#include "warp/endpoints.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// The IPv4 addresses the system resolver gives for host, in its order. The
// resolver's synchronous call needs an execution context but never runs it.
std::vector<std::string> ResolveIPv4(asio::io_context& io, const std::string& host) {
  std::vector<std::string> found;
  try {
    asio::ip::udp::resolver r(io);
    boost::system::error_code ec;
    auto res = r.resolve(asio::ip::udp::v4(), host, "", ec);
    if (!ec) {
      for (const auto& e : res) {
        const auto a = e.endpoint().address();
        if (a.is_v4()) found.push_back(a.to_string());
      }
    }
  } catch (...) {
  }
  return found;
}

// IPv4 addresses of host from the system resolver, in the order returned.
// The resolver blocks, so the lookup runs as blocking work (on the runtime's
// pool, or without one on a thread of its own) while this waits, so that
// the time limit and the context can end the wait even when the resolver
// does not return.
std::vector<std::string> LookupIPv4(const util::Context& ctx, const std::string& host,
                                    runtime::Runtime* rt) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> addrs;
  };
  auto sh = std::make_shared<Shared>();
  auto finish = [sh](std::vector<std::string> found) {
    {
      std::lock_guard lk(sh->mu);
      sh->addrs = std::move(found);
      sh->done = true;
    }
    sh->cv.notify_all();
  };
  if (rt) {
    if (!rt->Blocking().Post([finish, host, io = &rt->Io()] { finish(ResolveIPv4(*io, host)); }))
      finish({});
  } else {
    std::thread([finish, host] {
      asio::io_context io;
      finish(ResolveIPv4(io, host));
    }).detach();
  }

  util::Context limit = util::Context::WithTimeout(ctx, kLookupTimeout);
  auto reg = limit.OnDone([sh] {
    { std::lock_guard lk(sh->mu); }
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return sh->done || limit.Done(); });
  std::vector<std::string> out = sh->done ? sh->addrs : std::vector<std::string>{};
  lk.unlock();
  reg.Reset();
  limit.Cancel();
  return out;
}

}  // namespace

std::vector<std::string> ResolveCandidateEndpoints(const util::Context& ctx,
                                                   const WarpAccount* account,
                                                   runtime::Runtime* rt) {
  Collector c;
  if (account) {
    c.Add(account->EndpointV4);
    if (!account->EndpointHost.empty()) {
      auto hp = util::SplitHostPort(account->EndpointHost);
      const std::string host(hp ? hp->host : std::string_view(account->EndpointHost));
      for (const auto& a : LookupIPv4(ctx, host, rt)) c.Add(a);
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

}  // namespace dovrelinth::warp
