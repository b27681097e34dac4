#pragma once
// What the whole-program tests do to a running program from outside: read
// its web API, fetch its PAC and go through its local proxy as a browser
// would.
#include <chrono>
#include <functional>
#include <string>

#include "program_runner.h"
#include "util/json.h"

namespace dovrelinth::e2e {

// An answer's JSON body (its raw text when it is not JSON).
util::Json Body(const testsupport::HttpReply& r);
util::Json Snapshot(testsupport::WebClient& ui);
// Polls the snapshot until pred holds or the limit passes; returns the last
// one seen.
util::Json WaitSnapshot(testsupport::WebClient& ui,
                        const std::function<bool(const util::Json&)>& pred,
                        std::chrono::steady_clock::duration limit);
// The snapshot's log lines, one per line, for failure messages.
std::string Logs(const util::Json& snapshot);

// The PAC served on the local proxy port; "error: ..." when it cannot be had.
std::string FetchPAC(int port);
// The served PAC with its build time stamp blanked.
std::string WithoutStamp(const std::string& pac);
// GET through the local proxy as a browser would (SOCKS5 with the name
// resolved by the proxy, or HTTP CONNECT): "<status> <body>" or "error: ...".
std::string GetThrough(const std::string& proxy, const std::string& url,
                       std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace dovrelinth::e2e
