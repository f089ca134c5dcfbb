// The loopback media server: serves one file of one torrent per request, whole or by byte range,
// to the player's audio and video elements at http://127.0.0.1:PORT/media/TOKEN/TORRENT_ID/FILE_ID.
//
// start() binds 127.0.0.1:0, makes the per-run token and detaches the serving loop on the
// executor it is awaited on (the shared runtime); the server then runs for the life of the
// process. One coroutine per connection (on its own strand); requests of one connection are
// served one after another. MediaState is read-only after start, so every function here may be
// called from any thread.
//
// Any local process can connect, so the server guards itself: a request head (line and fields)
// over 16 KiB is answered 414 (line alone) or 431, a body over 64 KiB 413, anything unparsable
// 400, each closing the connection; a head must arrive within 30 s of connecting or of the
// previous answer; at most 512 connections wait for a head at once, and past that the oldest is
// dropped. A streamed body has no time-out: a paused player may stop reading for a long time.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace velmora::engine::stream {
class Streams;
}

namespace velmora::media_stream {

// What every request handler receives. Copied per request; copies share the streams.
struct MediaState {
  std::string token;                               // 32 lower-case hex digits, fixed for the run
  std::shared_ptr<engine::stream::Streams> streams;  // the session's streams, shared with SessionEngine
};

// Starts the server and returns the base URL "http://127.0.0.1:PORT/media/TOKEN".
// Fails with the operating system's error text (no context) when the listener cannot be bound
// or its address read. Ends the process if the secure random source fails.
boost::asio::awaitable<Result<std::string>> start(std::shared_ptr<engine::stream::Streams> streams);

}  // namespace velmora::media_stream
