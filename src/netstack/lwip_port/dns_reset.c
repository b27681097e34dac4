/* lwIP's resolver keeps its table in file-local variables and has no way to
 * forget them. A new stack must not inherit the lookups and cached answers
 * of the one before it (other servers, callbacks into freed objects), so the
 * resolver is compiled here, together with a function that empties it. */
#include "core/dns.c"

void dv_lwip_dns_reset(void) {
  u8_t i;
  for (i = 0; i < DNS_MAX_SOURCE_PORTS; i++) {
    if (dns_pcbs[i] != NULL) {
      udp_remove(dns_pcbs[i]);
      dns_pcbs[i] = NULL;
    }
  }
  memset(dns_table, 0, sizeof(dns_table));
  memset(dns_requests, 0, sizeof(dns_requests));
  memset(dns_servers, 0, sizeof(dns_servers));
}
