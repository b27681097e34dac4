// Memory the heap holds free goes back to the system when asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"

namespace dovrelinth::platform {
namespace {

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(ReleaseFreeMemory, GivesBackWhatManyClosedBuffersHeld) {
#if defined(__SANITIZE_ADDRESS__)
  // ASan's allocator keeps freed blocks in its quarantine, out of the C
  // library's reach: there is nothing for the call to give back.
  GTEST_SKIP() << "built with AddressSanitizer, which holds freed memory itself";
#endif
  // 128 MiB in packet-sized blocks, made by another thread (as the tunnel's
  // receiver makes them) and freed here, but for one block in 64, which keeps
  // the heap from shrinking at its end on its own.
  constexpr std::size_t kBlock = 1400, kCount = (128 << 20) / kBlock;
  std::vector<void*> blocks(kCount);
  std::thread([&] {
    for (auto& b : blocks) {
      b = std::malloc(kBlock);
      std::memset(b, 0x5a, kBlock);
    }
  }).join();
  const long full = ResidentKiB();
  for (std::size_t i = 0; i < kCount; ++i)
    if (i % 64 != 63) std::free(blocks[i]);
  const long freed = ResidentKiB();
  ReleaseFreeMemory();
  const long released = ResidentKiB();
  for (std::size_t i = 63; i < kCount; i += 64) std::free(blocks[i]);
  EXPECT_GT(full - released, 96 << 10)
      << "resident KiB: full " << full << ", freed " << freed << ", released " << released;
}

}  // namespace
}  // namespace dovrelinth::platform
