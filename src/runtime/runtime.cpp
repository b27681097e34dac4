#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/tasks.h"
#include "util/asio.h"

namespace dovrelinth::runtime {

int DefaultIoThreads() {
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw / 2, 1, 4);
}

struct Runtime::Impl {
  explicit Impl(Options o)
      : threadCount(o.ioThreads > 0 ? o.ioThreads : DefaultIoThreads()),
        io(std::make_shared<asio::io_context>(threadCount)),
        blocking(o.blocking) {}
  const int threadCount;  // before io, which is sized by it
  // Shared so that it can outlive the runtime: see ~Runtime.
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;  // written before the threads start
  BlockingPool blocking;
  std::once_flag stopped;
  bool stopResult = true;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options opts) : impl_(std::make_unique<Impl>(opts)) {
  Impl& im = *impl_;
  im.work.emplace(im.io->get_executor());
  im.threads.reserve(im.threadCount);
  im.ids.resize(im.threadCount);
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  for (int i = 0; i < im.threadCount; ++i) {
    im.threads.emplace_back([&im, &mu, &cv, &ready, i] {
      {
        std::lock_guard lk(mu);
        im.ids[i] = std::this_thread::get_id();
        ++ready;
      }
      cv.notify_one();
      // A handler that throws is a bug: it ends the process through the
      // terminate handler, which reports it.
      im.io->run();
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready == im.threadCount; });
  }
}

Runtime::~Runtime() {
  // Blocking work that outlived Stop still holds the coroutine it will hand
  // its result to, and with it the I/O context's count of outstanding work.
  // Destroying the context would wait for that count to reach zero on
  // Windows (the completion-port scheduler drains all outstanding work when
  // it shuts down) and hang the caller; the context is left to the process
  // instead, stopped, where the late hand-back waits harmlessly.
  if (!Stop()) detail::KeepForever(impl_->io);
}

asio::io_context& Runtime::Io() { return *impl_->io; }
BlockingPool& Runtime::Blocking() { return impl_->blocking; }
int Runtime::IoThreads() const { return impl_->threadCount; }

bool Runtime::OnIoThread() const {
  const auto self = std::this_thread::get_id();
  return std::find(impl_->ids.begin(), impl_->ids.end(), self) != impl_->ids.end();
}

bool Runtime::Stop(std::chrono::steady_clock::duration blockingBound) {
  Impl& im = *impl_;
  std::call_once(im.stopped, [&] {
    im.work.reset();
    im.io->stop();
    for (auto& t : im.threads)
      if (t.joinable()) t.join();
    im.stopResult = im.blocking.Close(blockingBound);
  });
  return im.stopResult;
}

}  // namespace dovrelinth::runtime
