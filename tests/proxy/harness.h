#pragma once
// Loopback helpers for the local proxy tests and benchmarks: a blocking
// client socket with time limits, small target servers on their own I/O
// thread, and a dialer that records what it is asked for and sends it to
// those servers.
#include "util/asio.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/dial.h"

namespace dovrelinth::proxy::testing {

using namespace std::chrono_literals;

// A plain blocking TCP client; every read has a time limit.
class Client {
 public:
  // Connects to "127.0.0.1:port"; null on failure.
  static std::unique_ptr<Client> Connect(const std::string& addr);
  ~Client();

  bool Send(std::string_view data);
  // Reads until n bytes, end of stream, an error or the timeout.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = 20s);
  // Waits up to timeout for bytes and returns those that came in one read
  // (empty on timeout, or at the end of the stream: Eof() tells which).
  std::string ReadSome(std::chrono::milliseconds timeout);
  // Reads until end of stream (or error / timeout); Eof() tells which.
  std::string ReadToEnd(std::chrono::milliseconds timeout = 20s);
  bool Eof() const { return eof_; }
  void ShutdownWrite();
  // Closes with a reset instead of an orderly close.
  void Reset();

 private:
  // The socket: a descriptor, or a Winsock handle (-1: none).
  explicit Client(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
  bool eof_ = false;
};

// Number of open file descriptors of this process (on Windows: of its
// kernel handles, sockets among them).
int CountOpenFds();
// "fd=target" for each open descriptor, for failure messages.
std::string DescribeFds();

// An io_context run by n threads of its own, standing in for the runtime's
// I/O pool. Handlers still pending when it goes are dropped.
class IoThreads {
 public:
  explicit IoThreads(int n = 1);
  ~IoThreads();
  asio::any_io_executor Executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Target servers on 127.0.0.1 with their own I/O thread.
class TargetServer {
 public:
  enum class Mode {
    kEcho,     // writes back what it reads; half-closes after the client's end
    kCapture,  // reads to the end, keeps the bytes, answers reply and closes
    kSink,     // reads and discards; answers reply once the client's end arrives
    // A web server's answer to each request head, by its version: to 1.0 a
    // 1.0 answer ended by closing; to 1.1 a chunked one, the connection
    // kept open for the next request.
    kHttp,
  };
  explicit TargetServer(Mode mode, std::string reply = "");
  ~TargetServer();

  const std::string& Addr() const { return addr_; }
  // Waits for the next connection that ended its input; its bytes.
  std::string NextCaptured(std::chrono::milliseconds timeout = 20s);
  int Accepted() const { return accepted_; }
  asio::io_context& Context() { return ioc_; }

 private:
  asio::awaitable<void> Serve(asio::ip::tcp::socket s);
  asio::awaitable<void> AcceptLoop();

  Mode mode_;
  std::string reply_;
  asio::io_context ioc_{1};
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::string addr_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> captured_;
};

// A dialer that records every address, sends routed ones to a real address
// with the direct dialer, holds "hanging" ones until the awaiting coroutine
// is cancelled, and fails the rest.
class RecordingDialer : public std::enable_shared_from_this<RecordingDialer> {
 public:
  void Route(const std::string& from, const std::string& to);
  void Hang(const std::string& addr);
  std::vector<std::string> Calls();
  int Hanging() const { return hanging_; }
  net::DialContextFunc Func();

 private:
  asio::awaitable<util::Result<std::unique_ptr<net::Stream>>> Dial(std::string address);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> routes_;
  std::set<std::string> hang_;
  std::atomic<int> hanging_{0};
};

std::string Bytes(std::initializer_list<int> bytes);

}  // namespace dovrelinth::proxy::testing
