#include "util/asio.h"

#include "webui/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/env.h"
#include "platform/socket_owner.h"
#include "runtime/runtime.h"
#include "runtime/tasks.h"
#include "util/format.h"
#include "util/hostport.h"

namespace dovrelinth::webui {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using util::Error;
using util::Json;

namespace {

constexpr std::size_t kQueueCapacity = 32;
constexpr std::size_t kSettingsLimit = 1048576;
constexpr std::size_t kOpenBrowserLimit = 16384;
// A body the route does not need is read and dropped up to this size, so
// that the connection can take the next request; past it the connection
// ends after the answer.
constexpr std::uint64_t kDrainLimit = 8 * 1048576;
constexpr const char* kTokenHeader = "X-Dovrelinth-Token";
constexpr const char* kBadToken = "token phiên làm việc không hợp lệ";

// Decodes the first JSON value of body, the first bytes of the request body
// up to the route's limit; whatever follows the value is not looked at. cut:
// the request body went on past those bytes, so a value that does not end
// within them ran into the limit.
Error readJSONBody(const std::string& body, bool cut, Json& out) {
  try {
    std::istringstream in(body);
    in >> out;
    return {};
  } catch (const Json::exception& e) {
    if (cut) return Error::New("http: request body too large");
    return Error::New(e.what());
  }
}

// One event-stream connection's bounded queue. Only its own handler waits on
// it; broadcast() pushes from any thread and wakes the handler through its
// strand.
struct Subscriber : std::enable_shared_from_this<Subscriber> {
  explicit Subscriber(asio::any_io_executor ex) : exec(ex), wake(ex) {}
  asio::any_io_executor exec;
  asio::steady_timer wake;
  std::mutex m;
  std::deque<std::shared_ptr<const std::string>> q;
  bool gone = false;        // the client went away (set on the strand)
  bool readerDone = false;  // the watch on the client's side has ended

  void Wake() {
    asio::post(exec, [self = shared_from_this()] { self->wake.cancel(); });
  }
};

std::string_view ContentTypeFor(std::string_view path) {
  struct {
    const char* ext;
    const char* type;
  } static const types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& t : types)
    if (util::HasSuffix(path, t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace

bool isLoopbackHost(std::string_view hostport) {
  // Without a port the whole value is the host.
  std::string_view host = hostport;
  if (auto hp = util::SplitHostPort(hostport)) host = hp->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const std::string h = util::ToLower(host);
  return h == "127.0.0.1" || h == "localhost";
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Backend& c, runtime::Runtime& r, ServerOptions o) : ctrl(c), rt(r), opts(o) {}

  Backend& ctrl;
  runtime::Runtime& rt;
  ServerOptions opts;
  FileTree dist;  // keyed by path below frontend/dist, without a leading "/"
  std::string token;
  std::string indexHTML;

  std::mutex mu;
  std::set<std::shared_ptr<Subscriber>> subscribers;

  std::stop_source shutdown;

  // Connections in flight, so that Close can wait for them and then close
  // each on its own strand.
  std::mutex connMu;
  std::condition_variable connCv;
  std::map<beast::tcp_stream*, asio::any_io_executor> conns;
  int busy = 0;  // connections inside a request (not idle between requests)
  // Close has stopped waiting: a request that has not reached the backend
  // yet does not reach it any more.
  std::atomic<bool> abandoned{false};

  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::once_flag closeOnce;
  bool started = false;

  using Response = http::response<http::string_body>;
  using Request = http::request<http::string_body>;

  // --- answers -------------------------------------------------------------

  static Response PlainError(http::status st, std::string_view text, unsigned version) {
    Response r{st, version};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::string(text) + "\n";
    return r;
  }

  static Response WriteJSON(const Json& value, const Error& err, unsigned version) {
    Response r{err ? http::status::bad_request : http::status::ok, version};
    r.set(http::field::content_type, "application/json; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    if (err) {
      Json j;
      j["error"] = err.Message();
      r.body() = util::DumpJSON(j) + "\n";
    } else {
      r.body() = util::DumpJSON(value) + "\n";
    }
    return r;
  }

  // --- blocking work off the I/O threads -------------------------------------

  // Runs f on the runtime's pool for blocking work and resumes the caller
  // on its strand. The pool starts a thread while none is idle, so slow
  // operations (an install, diagnostics against an endpoint that never
  // answers) never hold up the snapshot, the event stream or a switch-off.
  // Close waits for calls only until its deadline; a call still running
  // then finishes on its own and its answer goes nowhere (the connection's
  // coroutine holds the server's state until then).
  // GCC 12 mishandles lambda coroutines and temporaries with destructors
  // inside co_await expressions (it destroys them twice: an executor copy
  // released twice frees the connection's strand under it). Callers pass a
  // named, moved-from callable; every such object here is a named local.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
    using R = std::invoke_result_t<F&>;
    if (abandoned.load()) throw boost::system::system_error(asio::error::operation_aborted);
    auto op = runtime::Offload(rt.Blocking(), std::move(f));
    R r = co_await std::move(op);
    co_return r;
  }

  // --- routes --------------------------------------------------------------

  // What a handler gets: the request's head and the part of its body that
  // the route decodes.
  struct Exchange {
    const http::request_header<>& head;
    std::string path;
    std::string body;  // the first bytes of the body, up to the route's limit
    bool cut = false;  // the body went on past them
  };
  using Handler = asio::awaitable<Response> (Impl::*)(const Exchange&);
  // A route that takes the connection over (the event stream).
  using StreamHandler = asio::awaitable<void> (Impl::*)(beast::tcp_stream&, unsigned version);

  // One row of the route table (kRoutes below). A request reaches exactly
  // the handler of its row, after the row's checks: a Host that is not
  // loopback, then the method, then the token.
  struct Route {
    std::string_view path;
    std::optional<http::verb> method;  // nullopt: any method
    http::status foreignHost;          // the answer to a Host that is not loopback
    bool token;                        // needs the session token
    std::size_t limit;                 // body bytes the handler decodes; 0: it takes none
    std::variant<Handler, StreamHandler> handler;
  };
  // The row of path: paths match exactly; every other one is a page file.
  static const Route& RouteFor(std::string_view path);

  void SignalShutdown() { shutdown.request_stop(); }

  // Frames the event once and offers it to every queue without waiting; a
  // full queue means that subscriber misses this event.
  void Broadcast(const std::string& name, const Json& payload) {
    std::string framed;
    try {
      framed = "data: " + util::DumpJSON(Json{{"name", name}, {"payload", payload}}) + "\n\n";
    } catch (...) {
      return;  // not serialisable: dropped for everybody
    }
    auto data = std::make_shared<const std::string>(std::move(framed));
    std::lock_guard lk(mu);
    for (const auto& sub : subscribers) {
      {
        std::lock_guard qlk(sub->m);
        if (sub->q.size() >= kQueueCapacity) continue;
        sub->q.push_back(data);
      }
      sub->Wake();
    }
  }

  template <OpResult (Backend::*Op)()>
  asio::awaitable<Response> RunOperation(const Exchange& x) {
    auto work = [this] { return (ctrl.*Op)(); };
    OpResult r = co_await Blocking(std::move(work));
    co_return WriteJSON(r.value, r.err, x.head.version());
  }

  // Operations that answer {"ok":true} when they succeed.
  template <Error (Backend::*Op)()>
  asio::awaitable<Response> RunAction(const Exchange& x) {
    auto work = [this] { return (ctrl.*Op)(); };
    Error err = co_await Blocking(std::move(work));
    co_return WriteJSON(Json{{"ok", true}}, err, x.head.version());
  }

  asio::awaitable<Response> Snapshot(const Exchange& x) {
    auto work = [this] { return ctrl.GetSnapshot(); };
    Json snap = co_await Blocking(std::move(work));
    co_return WriteJSON(snap, {}, x.head.version());
  }

  asio::awaitable<Response> Logs(const Exchange& x) {
    auto work = [this] { return ctrl.GetLogsText(); };
    std::string text = co_await Blocking(std::move(work));
    co_return WriteJSON(Json{{"text", text}}, {}, x.head.version());
  }

  asio::awaitable<Response> Settings(const Exchange& x) {
    const unsigned v = x.head.version();
    Json body;
    if (Error decodeErr = readJSONBody(x.body, x.cut, body))
      co_return WriteJSON({}, Error::Wrap("dữ liệu cấu hình không hợp lệ", decodeErr), v);
    // null decodes into a fresh record, every field at its zero value: {}.
    if (body.is_null()) body = Json::object();
    auto work = [this, b = std::move(body)] { return ctrl.UpdateSettings(b); };
    auto r = co_await Blocking(std::move(work));
    if (r.err && r.err.Is(kBadSettings))
      r.err = Error::Wrap("dữ liệu cấu hình không hợp lệ", r.err);
    co_return WriteJSON(r.value, r.err, v);
  }

  asio::awaitable<Response> OpenBrowser(const Exchange& x) {
    const unsigned v = x.head.version();
    std::string target;
    bool isolated = false;
    Json j;
    Error decodeErr = readJSONBody(x.body, x.cut, j);
    if (!decodeErr && !j.is_object() && !j.is_null()) {
      decodeErr = Error::New("json: cannot unmarshal " + std::string(j.type_name()) +
                             " into Go value of type webui.openBrowserRequest");
    }
    if (!decodeErr) decodeErr = util::DecodeField(j, "target", target);
    if (!decodeErr) decodeErr = util::DecodeField(j, "isolated", isolated);
    if (decodeErr) co_return WriteJSON({}, decodeErr, v);
    auto work = [this, target, isolated] { return ctrl.OpenBrowser(target, isolated); };
    Error err = co_await Blocking(std::move(work));
    co_return WriteJSON(Json{{"ok", true}}, err, v);
  }

  // Answers first; the signal follows a moment later, so that the answer
  // reaches the page before the process begins to stop.
  asio::awaitable<Response> ShutdownLater(const Exchange& x) {
    auto t = std::make_shared<asio::steady_timer>(rt.Io(), opts.shutdownDelay);
    std::weak_ptr<Impl> weak = weak_from_this();
    t->async_wait([weak, t](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->SignalShutdown();
    });
    co_return WriteJSON(Json{{"ok", true}}, {}, x.head.version());
  }

  asio::awaitable<Response> ServeIndex(const Exchange& x) {
    Response r{http::status::ok, x.head.version()};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    r.body() = indexHTML;
    co_return r;
  }

  asio::awaitable<Response> ServeFile(const Exchange& x) {
    co_return ServeFileOf(x.path, x.head.version());
  }

  Response ServeFileOf(const std::string& path, unsigned v) const {
    auto clean = util::PercentDecode(path);
    if (clean && !clean->empty() && clean->front() == '/') clean->erase(0, 1);
    bool ok = clean.has_value();
    if (ok) {
      // Only plain relative file paths: no "." or ".." segments, no empty ones.
      std::string_view rest = *clean;
      for (;;) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos) {
          ok = false;
          break;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    auto it = ok ? dist.find(*clean) : dist.end();
    if (it == dist.end()) return PlainError(http::status::not_found, "404 page not found", v);
    Response r{http::status::ok, v};
    r.set(http::field::content_type, std::string(ContentTypeFor(*clean)));
    r.body() = std::string(it->second);
    return r;
  }

  // --- the event stream ------------------------------------------------------

  static asio::awaitable<void> WatchClient(beast::tcp_stream& stream,
                                           std::shared_ptr<Subscriber> sub) {
    char scratch[512];
    boost::system::error_code rec;
    for (;;) {
      co_await stream.socket().async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, rec));
      if (rec) break;
    }
    sub->gone = true;
    sub->readerDone = true;
    sub->wake.cancel();
  }

  asio::awaitable<void> HandleSSE(beast::tcp_stream& stream, unsigned version) {
    auto ex = co_await asio::this_coro::executor;
    auto sub = std::make_shared<Subscriber>(ex);
    {
      std::lock_guard lk(mu);
      subscribers.insert(sub);
    }
    struct Unsubscribe {
      Impl* self;
      std::shared_ptr<Subscriber> sub;
      ~Unsubscribe() {
        std::lock_guard lk(self->mu);
        self->subscribers.erase(sub);
      }
    } unsubscribe{this, sub};
    std::stop_callback stopReg(shutdown.get_token(), [sub] { sub->Wake(); });

    // An HTTP/1.0 client knows no chunks: its stream is the bytes as they
    // are, and ends with the connection.
    const bool chunked = version >= 11;
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    if (chunked) {
      res.set(http::field::connection, "keep-alive");
      res.chunked(true);
    }
    http::response_serializer<http::empty_body> sr{res};
    boost::system::error_code ec;
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    auto writeChunk = [&](std::string_view data) -> asio::awaitable<bool> {
      boost::system::error_code wec;
      if (chunked) {
        auto chunk = http::make_chunk(asio::buffer(data.data(), data.size()));
        co_await asio::async_write(stream, chunk, asio::redirect_error(asio::use_awaitable, wec));
      } else {
        co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, wec));
      }
      co_return !wec;
    };
    if (!co_await writeChunk(": connected\n\n")) co_return;

    // A read that ends when the client goes away.
    asio::co_spawn(ex, WatchClient(stream, sub), asio::detached);

    auto nextPing = std::chrono::steady_clock::now() + opts.pingInterval;
    for (;;) {
      if (sub->gone || shutdown.stop_requested()) break;
      std::shared_ptr<const std::string> ev;
      {
        std::lock_guard lk(sub->m);
        if (!sub->q.empty()) {
          ev = std::move(sub->q.front());
          sub->q.pop_front();
        }
      }
      if (ev) {
        if (!co_await writeChunk(*ev)) break;
        continue;
      }
      if (std::chrono::steady_clock::now() >= nextPing) {
        if (!co_await writeChunk(": ping\n\n")) break;
        nextPing += opts.pingInterval;
        continue;
      }
      sub->wake.expires_at(nextPing);
      boost::system::error_code tec;
      co_await sub->wake.async_wait(asio::redirect_error(asio::use_awaitable, tec));
    }
    // Closing the socket ends the watch on the client; wait for it, since
    // it refers to the stream.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    while (!sub->readerDone) {
      sub->wake.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code tec;
      co_await sub->wake.async_wait(asio::redirect_error(asio::use_awaitable, tec));
    }
  }

  // --- one connection --------------------------------------------------------

  void MarkBusy(bool b) {
    std::lock_guard lk(connMu);
    busy += b ? 1 : -1;
    connCv.notify_all();
  }

  // Other users of the machine share 127.0.0.1 (a server that hosts Remote
  // Desktop sessions), and the page hands out the session token: a process
  // of another user, or one whose user the system cannot name, gets no byte.
  static bool PeerAllowed(tcp::socket& sock) {
    const auto same = platform::PeerIsSameUser(static_cast<std::uintptr_t>(sock.native_handle()));
    return same && *same;
  }

  bool TokenMatches(std::string_view got) const {
    // In constant time: the comparison tells nothing about how much matched.
    return got.size() == token.size() && sodium_memcmp(got.data(), token.data(), token.size()) == 0;
  }

  // The refusal a request gets from its head alone, if any: Host, method and
  // token come before any of the body is read, whatever its size.
  std::optional<Response> Refusal(const Route& route, const http::request_header<>& head) const {
    const unsigned v = head.version();
    const auto hostField = head[http::field::host];
    if (!isLoopbackHost(std::string_view(hostField.data(), hostField.size())))
      return PlainError(route.foreignHost,
                        std::string_view(http::obsolete_reason(route.foreignHost)), v);
    if (route.method && head.method() != *route.method)
      return PlainError(http::status::method_not_allowed, "Method Not Allowed", v);
    if (route.token && !TokenMatches(head[kTokenHeader]))
      return WriteJSON({}, Error::New(kBadToken), v);
    return std::nullopt;
  }

  using Parser = http::request_parser<http::string_body>;

  // Reads the body until it holds limit bytes or ends. cut: it goes on.
  static asio::awaitable<boost::system::error_code> ReadBodyPrefix(beast::tcp_stream& stream,
                                                                   beast::flat_buffer& buf,
                                                                   Parser& p, std::size_t limit,
                                                                   std::string& out, bool& cut) {
    boost::system::error_code ec;
    while (!p.is_done() && p.get().body().size() < limit) {
      co_await http::async_read_some(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    out = std::move(p.get().body());
    p.get().body().clear();
    cut = !p.is_done() || out.size() > limit;
    if (out.size() > limit) out.resize(limit);
    co_return ec;
  }

  // Reads and drops the rest of the body while it stays within the drain
  // limit. complete: all of it came, and the connection can go on.
  static asio::awaitable<boost::system::error_code> DrainBody(beast::tcp_stream& stream,
                                                              beast::flat_buffer& buf, Parser& p,
                                                              bool& complete) {
    boost::system::error_code ec;
    std::uint64_t dropped = 0;
    complete = p.is_done();
    const auto declared = p.content_length_remaining();
    if (complete || (declared && *declared > kDrainLimit)) co_return ec;
    while (!p.is_done() && dropped <= kDrainLimit) {
      co_await http::async_read_some(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      dropped += p.get().body().size();
      p.get().body().clear();
    }
    complete = p.is_done();
    co_return ec;
  }

  // Before closing a connection whose request body was not all read: stop
  // sending, and take in what the client still sends for a moment, so that
  // a reset does not throw away the answer before the client has read it.
  static asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    char scratch[16384];
    std::uint64_t dropped = 0;
    while (!ec && dropped < 64 * 1048576) {
      dropped += co_await stream.async_read_some(asio::buffer(scratch),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // self: the server's state stays while the connection runs, which can be
  // past Close (a Controller call that outlives its deadline).
  asio::awaitable<void> HandleConn([[maybe_unused]] std::shared_ptr<Impl> self, tcp::socket sock) {
    if (!PeerAllowed(sock)) {
      boost::system::error_code ignored;
      sock.close(ignored);
      co_return;
    }
    beast::tcp_stream stream(std::move(sock));
    {
      std::lock_guard lk(connMu);
      conns.emplace(&stream, stream.get_executor());
    }
    struct Forget {
      Impl* self;
      beast::tcp_stream* s;
      ~Forget() {
        std::lock_guard lk(self->connMu);
        self->conns.erase(s);
        self->connCv.notify_all();
      }
    } forget{this, &stream};

    beast::flat_buffer buf;
    bool linger = false;
    for (;;) {
      boost::system::error_code ec;
      stream.expires_after(opts.readHeaderTimeout);
      Parser p;
      p.header_limit(1 << 20);
      // Routes read what they need of the body themselves. (An unset limit
      // misbehaves in this Beast version: Content-Length 0 counts as too
      // large.)
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await http::async_read_header(stream, buf, p,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      MarkBusy(true);
      struct Idle {
        Impl* self;
        ~Idle() { self->MarkBusy(false); }
      } idle{this};

      const http::request_header<>& head = p.get().base();
      const unsigned v = head.version();
      const bool isHead = head.method() == http::verb::head;
      const std::string target(head.target());
      const std::string path = target.substr(0, target.find('?'));
      const Route& route = RouteFor(path);

      std::optional<Response> refusal = Refusal(route, head);
      if (const auto* takeOver = std::get_if<StreamHandler>(&route.handler); takeOver && !refusal) {
        co_await (this->*(*takeOver))(stream, v);
        co_return;
      }
      // The part of the body the route decodes, then the rest dropped.
      std::string body;
      bool cut = false, complete = true;
      stream.expires_after(std::chrono::seconds(60));
      if (!refusal && route.limit > 0) {
        ec = co_await ReadBodyPrefix(stream, buf, p, route.limit, body, cut);
        if (ec) break;
      }
      ec = co_await DrainBody(stream, buf, p, complete);
      if (ec) break;
      stream.expires_never();

      Response res;
      if (refusal) {
        res = std::move(*refusal);
      } else {
        const Exchange x{head, path, std::move(body), cut};
        res = co_await (this->*std::get<Handler>(route.handler))(x);
      }
      const bool keepAlive = p.keep_alive() && complete && !shutdown.stop_requested();
      res.keep_alive(keepAlive);
      res.prepare_payload();
      if (isHead) {
        // The head of the answer a GET would get, Content-Length included.
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
      if (!complete) {
        linger = true;
        break;
      }
      if (!keepAlive) break;
    }
    if (linger) {
      co_await LingeringClose(stream);
    } else {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  // Runs on acceptStrand. Each connection gets a strand of its own.
  asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(rt.Io());
      tcp::socket sock =
          co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, HandleConn(self, std::move(sock)), asio::detached);
    }
  }

  // Runs fn on ex and waits for it, at most bound (the runtime may already
  // have stopped); a late run finds nothing of the caller's.
  static bool RunOn(const asio::any_io_executor& ex, std::function<void()> fn,
                    std::chrono::steady_clock::duration bound) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ex, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return fut.wait_for(bound) == std::future_status::ready;
  }
};

namespace {

using Impl = Server::Impl;
constexpr std::nullopt_t kAnyMethod = std::nullopt;
constexpr http::verb kGet = http::verb::get;
constexpr http::verb kPost = http::verb::post;
constexpr http::status k403 = http::status::forbidden;
// The read-only API answers a foreign Host as it answers a wrong method.
constexpr http::status k405 = http::status::method_not_allowed;

// Every route of the server. Nothing else dispatches: a path or method not
// in a row never reaches an operation.
// clang-format off
const Impl::Route kRoutes[] = {
    // path                  method      Host  token  body limit      handler
    {"/",                    kAnyMethod, k403, false, 0,                 &Impl::ServeIndex},
    {"/index.html",          kAnyMethod, k403, false, 0,                 &Impl::ServeIndex},
    {"/api/snapshot",        kGet,       k405, false, 0,                 &Impl::Snapshot},
    {"/api/logs",            kGet,       k405, false, 0,                 &Impl::Logs},
    {"/api/events",          kAnyMethod, k403, false, 0,                 &Impl::HandleSSE},
    {"/api/install",         kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::InstallWarp>},
    {"/api/enable",          kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::Enable>},
    {"/api/disable",         kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::Disable>},
    {"/api/reset",           kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::ResetRecovery>},
    {"/api/diagnostics",     kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::RunDiagnostics>},
    {"/api/settings",        kPost,      k403, true,  kSettingsLimit,    &Impl::Settings},
    {"/api/open-browser",    kPost,      k403, true,  kOpenBrowserLimit, &Impl::OpenBrowser},
    {"/api/open-orvantix",   kPost,      k403, true,  0,                 &Impl::RunAction<&Backend::OpenOrvantix>},
    {"/api/update/check",    kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::CheckForUpdate>},
    {"/api/update/apply",    kPost,      k403, true,  0,                 &Impl::RunOperation<&Backend::ApplyUpdate>},
    {"/api/update/open-page", kPost,     k403, true,  0,                 &Impl::RunAction<&Backend::OpenUpdatePage>},
    {"/api/shutdown",        kPost,      k403, true,  0,                 &Impl::ShutdownLater},
};
// clang-format on
// Every path not listed: the page's files.
const Impl::Route kFiles = {"", kAnyMethod, k403, false, 0, &Impl::ServeFile};

}  // namespace

const Impl::Route& Impl::RouteFor(std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.path == path) return r;
  return kFiles;
}

std::vector<RouteInfo> Routes() {
  std::vector<RouteInfo> out;
  for (const auto& r : kRoutes) {
    RouteInfo info;
    info.path = std::string(r.path);
    if (r.method) info.method = std::string(http::to_string(*r.method));
    info.token = r.token;
    info.bodyLimit = r.limit;
    out.push_back(std::move(info));
  }
  return out;
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->ctrl.SetEventSink(nullptr);
  impl_->ctrl.SetWebQuit(nullptr);
  (void)Close(std::chrono::seconds(3));
}

util::Result<std::unique_ptr<Server>> Server::NewServer(Backend& ctrl, const FileTree& files,
                                                        runtime::Runtime& rt, ServerOptions opts) {
  auto impl = std::make_shared<Impl>(ctrl, rt, opts);
  constexpr std::string_view prefix = "frontend/dist/";
  for (const auto& [path, data] : files)
    if (util::HasPrefix(path, prefix)) impl->dist.emplace(path.substr(prefix.size()), data);
  if (impl->dist.empty())
    return Error::Wrap("không đọc được tài nguyên frontend/dist",
                       Error::New("open frontend/dist: file does not exist"));
  auto index = impl->dist.find("index.html");
  if (index == impl->dist.end())
    return Error::Wrap("không đọc được index.html",
                       Error::New("open index.html: file does not exist"));

  if (sodium_init() < 0) return Error::New("crypto/rand: random source unavailable");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : raw) {
    impl->token.push_back(hex[b >> 4]);
    impl->token.push_back(hex[b & 15]);
  }

  std::string page(index->second);
  const std::string tag =
      fmt::format("<meta name=\"dovrelinth-token\" content=\"{}\" />", impl->token);
  if (auto pos = page.find("</head>"); pos != std::string::npos)
    page.replace(pos, 7, "  " + tag + "\n  </head>");
  impl->indexHTML = std::move(page);

  // The Controller may still hold a copy of these when the server goes.
  std::weak_ptr<Impl> weak = impl;
  ctrl.SetEventSink([weak](const std::string& name, const Json& payload) {
    if (auto s = weak.lock()) s->Broadcast(name, payload);
  });
  ctrl.SetWebQuit([weak] {
    if (auto s = weak.lock()) s->SignalShutdown();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::broadcast(const std::string& name, const Json& payload) {
  impl_->Broadcast(name, payload);
}

util::Result<std::string> Server::Start() {
  Impl& s = *impl_;
  boost::system::error_code ec;
  s.acceptStrand.emplace(asio::make_strand(s.rt.Io()));
  auto acc = std::make_unique<tcp::acceptor>(*s.acceptStrand);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc->open(ep.protocol(), ec);
  if (ec) return Error::FromCode(ec, "listen tcp 127.0.0.1:0: " + ec.message());
  // No other process may bind our port and take the page's connections.
  if (Error err =
          platform::PrepareListenerSocket(static_cast<std::uintptr_t>(acc->native_handle())))
    return Error::Wrap("listen tcp 127.0.0.1:0", err);
  acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, "listen tcp 127.0.0.1:0: " + ec.message());
  const int port = acc->local_endpoint().port();
  s.acceptor = std::move(acc);
  s.started = true;
  asio::co_spawn(*s.acceptStrand, s.AcceptLoop(impl_), asio::detached);
  return fmt::format("http://127.0.0.1:{}/", port);
}

util::Error Server::Close(std::chrono::steady_clock::duration bound) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  s.SignalShutdown();
  Error result;
  std::call_once(s.closeOnce, [&] {
    if (!s.started) return;
    // Longest wait for work handed to the runtime's threads, which run it
    // at once unless the runtime has already stopped.
    constexpr auto kHandOff = std::chrono::seconds(1);
    // Stop accepting.
    Impl::RunOn(
        *s.acceptStrand,
        [impl = impl_] {
          boost::system::error_code ec;
          impl->acceptor->close(ec);
        },
        kHandOff);
    // Wait for requests in flight; event streams end on the signal above.
    auto waitUntil = [&](const std::function<bool()>& done) {
      std::unique_lock lk(s.connMu);
      while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          if (!result) result = util::DeadlineExceededError();
          return;
        }
        s.connCv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(
                                  deadline - now, std::chrono::milliseconds(50)));
      }
    };
    waitUntil([&] { return s.busy == 0; });
    s.abandoned = true;
    // Close every connection on its own strand: idle keep-alive ones, and
    // those whose request outlived the deadline.
    std::vector<std::pair<beast::tcp_stream*, asio::any_io_executor>> open;
    {
      std::lock_guard lk(s.connMu);
      open.assign(s.conns.begin(), s.conns.end());
    }
    for (auto& [stream, ex] : open) {
      Impl::RunOn(
          ex,
          [impl = impl_, stream = stream] {
            std::lock_guard lk(impl->connMu);
            if (!impl->conns.count(stream)) return;  // ended meanwhile
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->socket().close(ignored);
          },
          kHandOff);
    }
    // And let them end, except where a Controller call holds one.
    if (!result) waitUntil([&] { return s.conns.empty(); });
  });
  return result;
}

std::stop_token Server::ShutdownSignal() const { return impl_->shutdown.get_token(); }
const std::string& Server::Token() const { return impl_->token; }
const std::string& Server::IndexHTML() const { return impl_->indexHTML; }

}  // namespace dovrelinth::webui
