#pragma once
// The loopback web UI server: the page, one route per operation, and the
// event stream. Its security rests on three things: it listens on
// 127.0.0.1 only, every request must name a loopback Host, and every
// state-changing route needs the per-process session token, which only the
// served page carries.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "webui/assets.h"

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::webui {

// An operation's answer: the value to send, or the error to report.
struct OpResult {
  util::Json value;
  util::Error err;
};

// Error kind a backend gives to a settings body it cannot decode.
inline constexpr const char* kBadSettings = "bad_settings";

// What the server drives: the Controller's operations, as JSON.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual util::Json GetSnapshot() = 0;
  virtual std::string GetLogsText() = 0;
  virtual OpResult InstallWarp() = 0;
  virtual OpResult Enable() = 0;
  virtual OpResult Disable() = 0;
  virtual OpResult ResetRecovery() = 0;
  virtual OpResult RunDiagnostics() = 0;
  // body: the decoded JSON value; errors of kind kBadSettings are decoding errors.
  virtual OpResult UpdateSettings(const util::Json& body) = 0;
  virtual util::Error OpenBrowser(const std::string& target, bool isolated) = 0;
  virtual util::Error OpenOrvantix() = 0;
  virtual OpResult CheckForUpdate() = 0;
  virtual OpResult ApplyUpdate() = 0;
  virtual util::Error OpenUpdatePage() = 0;
  virtual void SetEventSink(std::function<void(const std::string&, const util::Json&)> sink) = 0;
  virtual void SetWebQuit(std::function<void()> quit) = 0;
};

// Timing knobs; tests shorten them.
struct ServerOptions {
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::chrono::milliseconds shutdownDelay{150};
};

class Server {
 public:
  // files must hold "frontend/dist/index.html" and outlive the server. The
  // server serves on rt's I/O pool and calls ctrl on its blocking pool; rt
  // must outlive it (close the server before the runtime stops).
  static util::Result<std::unique_ptr<Server>> NewServer(Backend& ctrl, const FileTree& files,
                                                         runtime::Runtime& rt,
                                                         ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at a free port; returns "http://127.0.0.1:PORT/".
  util::Result<std::string> Start();
  // Signals shutdown, then stops serving, waiting for requests in flight
  // up to bound (then util::DeadlineExceededError()). A Controller call still running
  // after that is not waited for, here or in the destructor: it ends on the
  // runtime's blocking pool and its answer is dropped. Never from a thread
  // of the runtime's I/O pool. Idempotent.
  util::Error Close(std::chrono::steady_clock::duration bound = std::chrono::seconds(3));
  // Frames an event and offers it to every event-stream subscriber.
  void broadcast(const std::string& name, const util::Json& payload);

  // Stops when shutdown has been signalled (Close, the quit hook or the
  // shutdown route).
  std::stop_token ShutdownSignal() const;
  const std::string& Token() const;
  const std::string& IndexHTML() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with Controller calls in flight (see Close).
  std::shared_ptr<Impl> impl_;
};

// One row of the server's route table, as the tests walk it.
struct RouteInfo {
  std::string path;
  std::string method;         // "": any method
  bool token = false;         // needs the session token
  std::size_t bodyLimit = 0;  // body bytes the route decodes; 0: it takes none
};
// The listed routes; every other path serves the page's files.
std::vector<RouteInfo> Routes();

// True when a Host header value names 127.0.0.1 or localhost (any port).
bool isLoopbackHost(std::string_view host);

}  // namespace dovrelinth::webui
