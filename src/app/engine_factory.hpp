// The product's engine: the factory that set_up() is given by the app and the headless host.
// Safe to call from any thread; the returned task runs on the runtime.
#pragma once

#include <string_view>

#include "app/setup.hpp"

namespace velmora::app {

// Builds the embedded session engine (libtorrent) the product runs, waiting until it is ready;
// fails with the engine's own set-up errors ("error listening on TCP", …).
EngineFactory session_engine_factory();

// The same engine without DHT and local peer discovery, so that it talks to nobody beyond the
// peers and trackers it is given: for tests and benchmarks, which stay on the loopback.
// `disk_io` "mmap" or "posix" picks libtorrent's disk back end for benchmarks that compare
// them; anything else keeps the product's.
EngineFactory loopback_engine_factory(std::string_view disk_io = {});

}  // namespace velmora::app
