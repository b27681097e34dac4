#pragma once
// An io_context run by one thread of the test's own, for code that runs on
// an executor handed in (as the program hands in its runtime's). Its end
// waits until nothing is left queued or pending on it: a test that ends has
// shown that the code under test left nothing running there.
#include "util/asio.h"

#include <optional>
#include <thread>

namespace dovrelinth::testsupport {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { Join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  std::thread::id Id() const { return thread_.get_id(); }
  // Lets the thread end once its work is done, and waits for that.
  void Join() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace dovrelinth::testsupport
