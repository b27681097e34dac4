#pragma once
// Connectivity diagnostics: the local proxy port check and the trace page
// fetched directly and through the local SOCKS5 proxy. Nothing is stored or
// logged; problems are fields of the returned records.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "diagnostics/types.h"

namespace dovrelinth::runtime {
class BlockingPool;
class Deadline;
}  // namespace dovrelinth::runtime

namespace dovrelinth::diagnostics {

// IP, Warp, Colo and Loc from a trace body; OK unless "ip" is missing or
// empty, in which case Error is "invalid trace response".
TraceInfo ParseTrace(std::string_view body);

// True when a TCP connection to 127.0.0.1:port is made within timeout.
bool IsLocalPortOpen(int port, std::chrono::milliseconds timeout);

// The trace page fetched without any proxy. An empty url means the public
// trace page. A stop ends it at once (its error then says so).
TraceInfo ProbeDirect(std::stop_token stop, std::string_view url = {});

// The trace page fetched through the SOCKS5 proxy at 127.0.0.1:port, the name
// resolved at the far end. An empty url means the public trace page.
TraceInfo ProbeSOCKS5(std::stop_token stop, int port, std::string_view url = {});

// Port check first, then the direct probe (on the calling thread) and, when
// asked, the proxy probe (on pool) at the same time. Blocks until both
// ended; each has its own time limit and a stop ends both at once.
Report RunFullReport(std::stop_token stop, runtime::BlockingPool& pool, int port, bool probeProxy);
// The same within the caller's time limit, which also bounds each probe: a
// probe it cuts off at its time reads "context deadline exceeded", one it
// cuts off at any other stop "context canceled".
Report RunFullReport(const runtime::Deadline& limit, runtime::BlockingPool& pool, int port,
                     bool probeProxy);

namespace testing {
// RunFullReport against another trace address (tests only).
Report RunFullReportAt(std::stop_token stop, runtime::BlockingPool& pool, int port, bool probeProxy,
                       std::string_view traceURL);
Report RunFullReportAt(const runtime::Deadline& limit, runtime::BlockingPool& pool, int port,
                       bool probeProxy, std::string_view traceURL);
}  // namespace testing

}  // namespace dovrelinth::diagnostics
