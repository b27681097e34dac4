/* lwIP options for the tunnel's TCP/IP stack.
 *
 * Everything runs on one network thread of ours (NO_SYS=1, raw API only):
 * the packet device feeds it, the TCP streams post their work to it, and it
 * also drives lwIP's timers. The stack sits behind a WireGuard tunnel with a
 * long path to the far end, so windows may grow large (window scaling) and
 * memory comes from the heap, sized by demand for hundreds of connections. */
#ifndef DV_LWIPOPTS_H
#define DV_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_CALLBACK_API 1

/* Memory: heap-backed pools, so hundreds of connections cost only what
 * they use. Each connection's buffering is bounded by its windows. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_UDP_PCB 300
#define MEMP_NUM_TCP_SEG 16384

/* One point-to-point interface without a link layer. */
#define LWIP_SINGLE_NETIF 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 0
/* 64-bit pointers do not fit in the fragment header during reassembly. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_ND6_ALLOW_RA_UPDATES 0

/* Packets arrive authenticated by the tunnel; skip verifying checksums on
 * input (as hardware offload would) but always generate them. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1

#define LWIP_UDP 1
#define LWIP_TCP 1

/* TCP: an MSS for a 1500-byte path at most; the real one follows the
 * interface MTU (1280 for the tunnel). */
/* System socket headers define TCP_MSS as an option number; lwIP's own
 * meaning wins in every file that includes lwIP. */
#undef TCP_MSS
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
/* The most a receive window grows to: each connection starts at 64 KiB and
 * grows with need (netstack/rcv_window.h). */
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (2 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* The default derives from TCP_SND_BUF and overflows the 16-bit check once
 * the send buffer is this large. Unused by the raw API, but must be sane. */
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (TCP_WND)
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OVERSIZE TCP_MSS
/* lwIP counts retransmission timeouts in slow ticks (2 x this) and never
 * goes below 3 of them once the RTT is a fraction of a tick; it also holds
 * a lone segment's ACK until the next fast tick. With the default 250 ms a
 * lost segment that fast retransmit misses (a Linux receiver's dupacks
 * often move the window edge, which lwIP does not count as dupacks) stalls
 * the sender for 1.5-2 s: uploads ran at a fifth of the path's speed.
 * 50 ms gives a 300 ms floor, near Linux's 200 ms, and 50 ms delayed ACKs.
 * The timer only runs while connections exist. */
#define TCP_TMR_INTERVAL 50
#define LWIP_TCP_KEEPALIVE 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* Names are resolved through the tunnel with the stack's own resolver. */
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 4
/* Equal sizes: lwIP 2.1.3 walks its table with the request count. */
#define DNS_TABLE_SIZE 128
#define DNS_MAX_REQUESTS 128
#define DNS_MAX_SOURCE_PORTS 64
#define DNS_MAX_NAME_LENGTH 256
#define LWIP_DNS_SUPPORT_MDNS_QUERIES 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define PPP_SUPPORT 0

/* Hooks into our code (lwip_port/sys_arch.c). */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int dv_lwip_rand(void);
struct tcp_pcb;
void dv_lwip_tcp_before_input(struct tcp_pcb* pcb, unsigned int payload_len);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() ((u32_t)dv_lwip_rand())
/* Every segment for a connection, before lwIP takes it in, with the length
 * of its data: lets us see whether it arrives during a fast retransmit, and
 * hold the ACKs of a burst to its end (netstack/tcp_conn.cpp). */
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  (dv_lwip_tcp_before_input((struct tcp_pcb*)(pcb), (p)->tot_len), ERR_OK)

/* The system headers provide htons and friends; lwIP's own code calls its
 * lwip_ forms, so its macros of the same names would only clash. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#endif /* DV_LWIPOPTS_H */
