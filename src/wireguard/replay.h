#pragma once
// The sliding window that rejects replayed or too-old transport counters
// (the bitmap scheme of RFC 6479, 2048 bits).
#include <array>
#include <cstdint>

namespace dovrelinth::wireguard {

class ReplayFilter {
 public:
  static constexpr int kWordBits = 64;
  static constexpr int kWords = 2048 / kWordBits;
  // Counters more than this far behind the newest are rejected.
  static constexpr std::uint64_t kWindowSize = (kWords - 1) * kWordBits;

  void Reset() {
    last_ = 0;
    bits_.fill(0);
  }

  // True when counter is below limit and has not been seen; records it.
  bool ValidateCounter(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    const std::uint64_t block = counter / kWordBits;
    if (counter > last_) {
      const std::uint64_t current = last_ / kWordBits;
      std::uint64_t diff = block - current;
      if (diff > std::uint64_t(kWords)) diff = kWords;
      for (std::uint64_t i = 1; i <= diff; ++i) bits_[(current + i) % kWords] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    const std::uint64_t bit = std::uint64_t(1) << (counter % kWordBits);
    std::uint64_t& word = bits_[block % kWords];
    const bool seen = (word & bit) != 0;
    word |= bit;
    return !seen;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace dovrelinth::wireguard
