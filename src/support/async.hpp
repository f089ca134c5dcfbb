// Running blocking work off the shared runtime, and the runtime itself.
//
// run_detached(work): for work that blocks for long (opening a session, hashing a folder) and
// would otherwise hold one of the runtime's few threads: `work` runs on a thread of its own and the
// awaiting coroutine resumes on its own executor with the result. The thread is detached: the
// work must own what it touches.
//
// Runtime: one io_context run by max(2, hardware_concurrency) threads, kept busy by a work guard
// until stop(); what the app, the headless host and the engine's own tasks share.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::async {

template <class Work, class R = std::invoke_result_t<Work&>>
boost::asio::awaitable<R> run_detached(Work work) {
  auto initiate = [work = std::move(work)](auto handler) mutable {
    std::thread([work = std::move(work), handler = std::move(handler)]() mutable {
      R result = work();
      auto ex = boost::asio::get_associated_executor(handler);
      auto deliver = [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      };
      boost::asio::post(ex, std::move(deliver));
    }).detach();
  };
  // Awaited into a named local: g++ 12 mishandles a co_await inside a larger expression.
  R r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(std::move(initiate),
                                                                                             boost::asio::use_awaitable);
  co_return r;
}

class Runtime {
 public:
  // Starts the threads at once.
  explicit Runtime(unsigned threads = std::max(2u, std::thread::hardware_concurrency())) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  // Stops and joins (see stop()).
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Drops the work guard, stops the io_context and joins every thread; call it from a thread
  // outside the runtime. Idempotent.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : pool_)
      if (t.joinable()) t.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

}  // namespace velmora::async
