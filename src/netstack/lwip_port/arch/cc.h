/* Compiler and platform glue for lwIP (GCC/MinGW, little or big endian). */
#ifndef DV_LWIP_ARCH_CC_H
#define DV_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef BYTE_ORDER
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
/* Taken from GCC's __BYTE_ORDER__ when set; a compiler without that macro falls through to little
   endian. */
#define BYTE_ORDER BIG_ENDIAN
#else
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* C linkage lets lwIP's C sources call it; it prints the failed assertion and aborts. */
void dv_lwip_assert(const char* msg, const char* file, int line);
#ifdef __cplusplus
}
#endif

/* x arrives with its own parentheses, so "printf x" expands to a complete call. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) dv_lwip_assert((x), __FILE__, __LINE__)

#define LWIP_NO_UNISTD_H 1

#endif /* DV_LWIP_ARCH_CC_H */
