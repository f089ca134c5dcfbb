// The remote-control server: Beast on the shared runtime, one coroutine per connection (on its own
// strand), requests of a connection served one after another. The gate (protocol.hpp) decides each
// request; the methods (methods.hpp) answer the calls that pass it.
//
// Limits against clients that send too much or too slowly: a request head over 16 KiB is answered
// 431, a body over 1 MiB 413, anything unparsable 400, each closing the connection; a request
// must arrive within 60 s of connecting or of the previous answer; at most 256 connections at once
// (later ones are closed at accept).
//
// RemoteControl follows the settings: apply() starts, stops or restarts the server when the
// remote part of the record changed. Every member may be called from any thread.
#pragma once

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "remote/methods.hpp"
#include "remote/protocol.hpp"
#include "support/error.hpp"

namespace velmora::remote {

class RemoteServer {
 public:
  // Binds config.bind_address:config.port (port 0: one the system picks) and starts serving on
  // `runtime`. Fails with "Remote control cannot listen on ADDRESS:PORT" and the system's text.
  static Result<std::shared_ptr<RemoteServer>> start(boost::asio::any_io_executor runtime, ServerConfig config,
                                                     std::shared_ptr<Methods> methods);
  // Stops accepting and closes every connection; answers under way are dropped.
  void stop();
  ~RemoteServer();

  uint16_t port() const { return port_; }
  const std::string& session_id() const { return gate_->session_id(); }

  struct State;  // shared with the serving coroutines

 private:
  RemoteServer() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<Gate> gate_;
  uint16_t port_ = 0;
};

class RemoteControl {
 public:
  RemoteControl(boost::asio::any_io_executor runtime, std::shared_ptr<Methods> methods)
      : runtime_(std::move(runtime)), methods_(std::move(methods)) {}

  // Makes the server match `s`: off when remote_enabled is false, else listening with its
  // settings (restarted when they changed). Fails with start()'s error; the failure is logged too.
  Status apply(const settings::Settings& s);
  // The running server's port; nullopt when off.
  std::optional<uint16_t> port() const;

 private:
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<Methods> methods_;
  mutable std::mutex mu_;
  std::optional<ServerConfig> running_;    // guarded by mu_
  std::shared_ptr<RemoteServer> server_;   // guarded by mu_
};

}  // namespace velmora::remote
