// An Asio runtime like the product's for tests and benchmarks: one io_context run by two threads,
// and blocking runs of coroutines on it with a bound, so that a hang ends the program with a line
// saying so instead of blocking it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::test {

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // What becomes of the io_context at the end.
  enum class AtEnd {
    destroy,
    // The threads stop and the context is left to the process exit: for servers whose tasks never
    // end and hold objects (such as a session) whose destructors need a running runtime.
    leave_to_exit,
  };

  explicit Runtime(AtEnd at_end = AtEnd::destroy, int threads = 2)
      : ctx(*new boost::asio::io_context()), at_end_(at_end) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx.stop();
    for (auto& t : threads_) t.join();
    if (at_end_ == AtEnd::destroy) delete &ctx;
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context itself, to spawn on directly.
  boost::asio::io_context& ctx;
  Executor executor() { return ctx.get_executor(); }

  // Runs one awaitable to completion on the runtime and returns its result (or throws its
  // exception). Not completing within `limit` aborts: the coroutine may still use the caller's
  // objects, so there is no going on.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "test runtime: an operation did not complete in %lld s\n", static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
    return done.get();
  }

 private:
  boost::asio::executor_work_guard<Executor> work_{ctx.get_executor()};
  AtEnd at_end_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::test
