// The receive window's growth, on a simulated clock: sizes only.
#include <gtest/gtest.h>

#include "netstack/rcv_window.h"

namespace dovrelinth::netstack::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;

constexpr std::uint32_t kMss = 1240;
constexpr std::uint32_t kInitial = 64 * 1024;
constexpr std::uint32_t kMax = 2 * 1024 * 1024;

ReceiveWindow NewWindow(Clock::duration handshake) {
  ReceiveWindow w({kInitial, kMax, kMss});
  if (handshake > Clock::duration::zero()) w.OnHandshake(handshake);
  return w;
}

// A sender that each round trip sends what the window allows, at most cap
// bytes, in segments spread over the round trip; the reader takes each
// segment as it arrives. Returns the window after each round trip.
std::vector<std::uint32_t> Download(ReceiveWindow& w, Clock::duration rtt, std::uint64_t cap,
                                    int rounds, std::uint32_t seq = 1000) {
  std::vector<std::uint32_t> sizes;
  auto t = Clock::time_point{} + 1s;
  for (int r = 0; r < rounds; ++r) {
    std::uint64_t flight = std::min<std::uint64_t>(w.Size(), cap);
    std::uint64_t segs = (flight + kMss - 1) / kMss;
    for (std::uint64_t i = 0; i < segs; ++i) {
      auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMss, flight - i * kMss));
      seq += n;
      auto at = t + rtt * static_cast<long>(i) / static_cast<long>(segs);
      w.OnArrived(at, seq);
      w.OnRead(at, n);
    }
    t += rtt;
    sizes.push_back(w.Size());
  }
  return sizes;
}

TEST(ReceiveWindow, GrowsWithAReaderThatKeepsUpOnALongRoundTripUpToTheMaximum) {
  auto w = NewWindow(50ms);
  EXPECT_EQ(w.Size(), kInitial);
  auto sizes = Download(w, 50ms, ~0ull, 30);
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], sizes[i - 1]);
    EXPECT_LE(sizes[i], kMax);
  }
  EXPECT_GT(sizes[1], kInitial);
  // About doubling per round trip, as the sender's slow start does.
  EXPECT_EQ(sizes.back(), kMax);
  EXPECT_LE(std::find(sizes.begin(), sizes.end(), kMax) - sizes.begin(), 6);
}

TEST(ReceiveWindow, GrowsToAFewTimesWhatTheLinkCarriesPerRoundTrip) {
  struct Case {
    Clock::duration rtt;
    std::uint64_t cap;  // bytes per round trip the link carries
    std::uint32_t atLeast, atMost;
  } cases[] = {
      // A short round trip: the initial window already is twice the path's.
      {300us, 16 * 1024, kInitial, kInitial},
      // Longer ones ask for two to four times their bandwidth-delay product.
      {1ms, 40 * 1024, 2 * 40 * 1024, 4 * 40 * 1024 + 17 * kMss},
      {20ms, 300 * 1024, 2 * 300 * 1024, 4 * 300 * 1024 + 17 * kMss},
  };
  for (const auto& c : cases) {
    auto w = NewWindow(c.rtt);
    auto sizes = Download(w, c.rtt, c.cap, 40);
    EXPECT_LE(sizes.back(), c.atMost) << c.cap;
    EXPECT_GE(sizes.back(), c.atLeast) << c.cap;
  }
}

TEST(ReceiveWindow, AReaderThatStopsOrReadsInRareBurstsDoesNotGrowIt) {
  auto w = NewWindow(1ms);
  auto t = Clock::time_point{} + 1s;
  std::uint32_t seq = 5;
  // The window fills and nobody reads.
  for (std::uint32_t got = 0; got < kInitial; got += kMss) w.OnArrived(t, seq += kMss);
  EXPECT_EQ(w.Size(), kInitial);
  // Then a whole window is taken at once every ten seconds.
  for (int i = 0; i < 20; ++i) {
    t += 10s;
    EXPECT_EQ(w.OnRead(t, kInitial), 0u);
    for (std::uint32_t got = 0; got < kInitial; got += kMss) w.OnArrived(t, seq += kMss);
  }
  EXPECT_EQ(w.Size(), kInitial);
}

TEST(ReceiveWindow, MeasuresTheRoundTripAcrossSequenceWrapAndNeverGrowsWithoutOne) {
  ReceiveWindow unknown({kInitial, kMax, kMss});
  auto t0 = Clock::time_point{} + 1s;
  EXPECT_EQ(unknown.OnRead(t0, 1000), 0u);
  EXPECT_EQ(unknown.OnRead(t0 + 10ms, 1 << 20), 0u);
  EXPECT_EQ(unknown.Size(), kInitial);

  // A window's worth arriving across the wrap of the sequence space.
  ReceiveWindow w({kInitial, kMax, kMss});
  std::uint32_t seq = 0xFFFFFFFFu - 10000;
  w.OnArrived(t0, seq);
  w.OnArrived(t0 + 5ms, seq + kInitial / 2);
  EXPECT_EQ(w.RoundTrip(), Clock::duration::zero());
  w.OnArrived(t0 + 7ms, seq + kInitial);
  EXPECT_EQ(w.RoundTrip(), 7ms);
  // The smaller of the samples wins.
  w.OnHandshake(3ms);
  EXPECT_EQ(w.RoundTrip(), 3ms);
  w.OnHandshake(9ms);
  EXPECT_EQ(w.RoundTrip(), 3ms);
}

}  // namespace
}  // namespace dovrelinth::netstack::detail
