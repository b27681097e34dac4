// Feeds arbitrary datagrams to the I/O-free receive path of a device core
// that has one configured peer with an established session, so that the
// handshake, cookie and transport parsers all see input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wireguard/core.h"
#include "wireguard/messages.h"

using namespace dovrelinth::wireguard;

namespace {

class FuzzEndpoint final : public Endpoint {
 public:
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return "192.0.2.1:51820"; }
  std::vector<std::uint8_t> DstToBytes() const override { return {192, 0, 2, 1, 0x6c, 0xca}; }
  IpAddr DstIP() const override {
    const std::uint8_t a[4] = {192, 0, 2, 1};
    return IpAddr::V4(std::span<const std::uint8_t, 4>(a, 4));
  }
  IpAddr SrcIP() const override { return {}; }
  std::uint16_t DstPort() const override { return 51820; }
};

// Collects what the core sends so that a session can be set up in-process.
struct Loop : Sink {
  std::vector<std::vector<std::uint8_t>> net;
  void SendToNetwork(std::span<const std::uint8_t> d, const Endpoint&) override {
    net.emplace_back(d.begin(), d.end());
  }
  void WriteToTunnel(std::span<const std::uint8_t>) override {}
};

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Loop sa, sb;
  std::unique_ptr<Core> a, b;
  EndpointPtr ep = std::make_shared<FuzzEndpoint>();
  std::vector<std::uint8_t> scratch;
  std::uint32_t live_index = 0;  // b's index of its session with a

  World() {
    PrivateKey ka, kb;
    GeneratePrivateKey(ka);
    GeneratePrivateKey(kb);
    a = std::make_unique<Core>(clock, sa, 1420);
    b = std::make_unique<Core>(clock, sb, 1420);
    a->SetPrivateKey(&ka);
    b->SetPrivateKey(&kb);
    scratch.resize(a->BufferSize());
    auto pa = a->AddPeer(PublicFromPrivate(kb));
    auto pb = b->AddPeer(PublicFromPrivate(ka));
    const std::uint8_t any[4] = {0, 0, 0, 0};
    a->AddAllowedIp(pa, IpPrefix{IpAddr::V4(std::span<const std::uint8_t, 4>(any, 4)), 0});
    b->AddAllowedIp(pb, IpPrefix{IpAddr::V4(std::span<const std::uint8_t, 4>(any, 4)), 0});
    a->SetEndpoint(pa, ep, scratch);
    a->SetRunning(true);
    b->SetRunning(true);
    // One handshake so that b has a live session the input can aim at.
    a->InitiateHandshake(pa, true);
    for (int i = 0; i < 4; ++i) {
      for (auto& d : std::exchange(sa.net, {})) b->HandleDatagram(d, ep, scratch);
      for (auto& d : std::exchange(sb.net, {})) a->HandleDatagram(d, ep, scratch);
    }
    std::lock_guard lk(pb->mu);
    for (auto* k : {&pb->current, &pb->next, &pb->previous})
      if (*k) live_index = (*k)->local_index;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size > kMaxSegmentSize) return 0;
  std::vector<std::uint8_t> d(data, data + size);
  w.b->HandleDatagram(d, w.ep, w.scratch);
  // Again aimed at the live session's index, so that lookups succeed and
  // the decryption and cookie paths run.
  d.assign(data, data + size);
  const std::size_t off = (size > 0 && d[0] == kMessageResponse) ? 8 : 4;
  if (size >= off + 4) {
    StoreLE32(&d[off], w.live_index);
    w.b->HandleDatagram(d, w.ep, w.scratch);
  }
  w.sb.net.clear();
  return 0;
}
