// What one listing costs above the session: SessionEngine::list (the typed records), their JSON
// form (wire/records, with display_status) and its serialisation, against the session layer's
// own list run side by side on the same session of 1,000 idle torrents.
#include <utility>  // first: boost 1.74 asio needs std::exchange declared

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "wire/records.hpp"
#include "engine/embedded/session_engine.hpp"
#include "media_stream/media_stream.hpp"
#include "swarm.hpp"

namespace asio = boost::asio;
using velmora::engine::SessionEngine;

namespace {

constexpr int kTorrents = 1000;

asio::thread_pool* g_pool = nullptr;
std::shared_ptr<SessionEngine> g_engine;

template <class T>
T run(asio::awaitable<T> op) {
  auto fut = asio::co_spawn(*g_pool, std::move(op), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "benchmark operation hung\n");
    std::_Exit(2);
  }
  return fut.get();
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(2);
}

void set_up(const std::filesystem::path& dir) {
  g_pool = new asio::thread_pool(2);
  velmora::engine::session::SessionOptions o;
  o.output_folder = dir / "out";
  o.session_folder = dir / "session";
  o.first_port = velmora::test::free_port();
  o.enable_dht = false;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  auto engine = run(SessionEngine::create(std::move(o), velmora::media_stream::start));
  if (!engine) die(engine.error().chain_text());
  g_engine = *engine;
  for (int i = 0; i < kTorrents; ++i) {
    auto content = dir / "content" / std::to_string(i);
    velmora::test::make_content(content, {{"a.bin", 3000}, {"b.bin", 1000}}, static_cast<uint32_t>(i + 1));
    auto t = velmora::test::make_torrent(content, {}, 16384);
    velmora::engine::session::AddOptions add;
    add.output_folder = dir / "out" / std::to_string(i);
    auto added = run(g_engine->session()->add(velmora::engine::session::AddSource::metainfo(t.bytes), add));
    if (!added) die(added.error().engine_text());
  }
}

void BM_SessionList(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run(g_engine->session()->list());
    if (!r || r->size() != kTorrents) die("session list failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_EngineList(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run(g_engine->list());
    if (!r || r->size() != kTorrents) die("engine list failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_EngineListAndDump(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = run(g_engine->list());
    if (!r) die("engine list failed");
    std::string text = velmora::wire::list_json(*r).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The conversion alone, on the records of one session list.
void BM_ConvertOnly(benchmark::State& state) {
  auto records = run(g_engine->session()->list());
  if (!records) die("session list failed");
  for (auto _ : state) {
    auto j = velmora::wire::list_json(*records);
    benchmark::DoNotOptimize(j);
  }
}

BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineListAndDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/velmora-engine-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  set_up(dir);
  benchmark::RunSpecifiedBenchmarks();
  std::fflush(stdout);
  // The media server keeps the session on the pool for the life of the process, as in the app;
  // leave without tearing it down, after removing the folder.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
