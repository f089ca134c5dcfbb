// Shared helpers of the session tests: an Asio runtime on two threads, blocking runs of session
// coroutines with a bound, and loopback-only session options.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/session/session.hpp"
#include "engine/session/store.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

namespace velmora::test {

namespace sess = velmora::engine::session;

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
  sess::Executor executor() { return ctx.get_executor(); }

  // Runs one awaitable to completion on the runtime; a hang fails the test instead of blocking it.
  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete in " << limit.count() << " s";
      std::abort();
    }
    return fut.get();
  }
};

// Loopback-only options: DHT on without bootstrap nodes, LSD and uTP off.
inline sess::SessionOptions test_options(const std::filesystem::path& root) {
  sess::SessionOptions o;
  o.output_folder = root / "out";
  o.session_folder = root / "session";
  o.first_port = free_port();
  if (o.first_port > 65000) o.first_port = 40000;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  o.enable_utp = false;
  return o;
}

// What the session folder's store holds right now (read through a connection of its own, which
// is fine while a session, also in another process, writes to it). Fails the test on error.
inline sess::StoredSession stored(const std::filesystem::path& session_folder) {
  auto store = sess::Store::open(session_folder);
  if (!store) {
    ADD_FAILURE() << store.error().engine_text();
    return {};
  }
  auto all = (*store)->load();
  if (!all) {
    ADD_FAILURE() << all.error().engine_text();
    return {};
  }
  return std::move(*all);
}

}  // namespace velmora::test
