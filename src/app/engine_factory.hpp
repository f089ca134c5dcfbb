// The product's engine: the factory that set_up() is given by the app and the headless host.
// Safe to call from any thread; the returned task runs on the runtime.
#pragma once

#include "app/setup.hpp"

namespace velmora::app {

// Builds the embedded session engine (libtorrent), waiting until it is ready; fails with the
// engine's own set-up errors.
EngineFactory session_engine_factory();

}  // namespace velmora::app
