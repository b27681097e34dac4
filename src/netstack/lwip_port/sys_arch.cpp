// The little lwIP needs from the system when it runs without an OS layer:
// a monotonic millisecond clock, randomness and an assertion handler.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

extern "C" {
#include "lwip/sys.h"

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

unsigned int dv_lwip_rand(void) { return static_cast<unsigned int>(randombytes_random()); }

void dv_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::fflush(stderr);
  std::abort();
}
}
