/*
 * Accepts TCP connections and serves HTTP requests on them until told to stop. RemoteServer::start
 * opens the listener and spawns accept_loop, which registers each connection and spawns a
 * serve_connection coroutine; that one reads a request, asks the gate, runs the call if it passed
 * and writes the answer. The coroutines hold State, gate and methods by shared pointer, so these
 * outlive the RemoteServer object if need be. Stopping sets a flag and posts the closing work to
 * the executors that own the sockets. RemoteControl holds at most one server and replaces it when
 * the settings differ.
 */
#include "remote/server.hpp"

#include <array>
#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "support/log.hpp"

namespace velmora::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;  // a 10 MB .torrent comes as a file path, not inline
constexpr std::size_t kMaxConnections = 256;
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// There is no parsed request to take version and keep-alive from, so the answer is HTTP/1.1 and
// closes. After a failed parse it is unknown where a next request would begin.
Response plain(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

// The answer to a request that could not be read, or nullopt when the client just went away.
std::optional<Response> unreadable_answer(const error_code& ec) {
  // These mean that nobody is left to answer: the peer closed or reset, stop() cancelled the read,
  // or the deadline passed, upon which Beast has closed the socket.
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == beast::error::timeout)
    return std::nullopt;
  if (ec == http::error::header_limit) return plain(http::status::request_header_fields_too_large, "Request head too large");
  if (ec == http::error::body_limit) return plain(http::status::payload_too_large, "Request body too large");
  return plain(http::status::bad_request, "Bad request");
}

}  // namespace

struct RemoteServer::State {
  explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  // Atomic because the coroutines and stop() use it without taking mu.
  std::atomic<bool> stopped{false};
  std::mutex mu;
  // Weak, so the table does not keep a stream alive; the serving coroutine owns it. Tickets count
  // up and are not reused, so erasing one cannot hit a later connection.
  std::map<uint64_t, std::weak_ptr<beast::tcp_stream>> connections;  // guarded by mu
  uint64_t next = 0;                                                // guarded by mu
};

namespace {

// Takes its pointers by value: the coroutine goes on after accept_loop has moved to the next
// client, so references into that loop would dangle.
asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream, uint64_t ticket,
                                       std::shared_ptr<RemoteServer::State> state, std::shared_ptr<Gate> gate,
                                       std::shared_ptr<Methods> methods) {
  error_code ec;
  std::string client = "unknown";
  // Only the address is kept, not the port, so failed logins add up across connections of one
  // client. The call fails if the peer has already gone, and the name stays "unknown".
  if (auto ep = stream->socket().remote_endpoint(ec); !ec) client = ep.address().to_string();
  // Lives outside the loop because a read may take in the first bytes of the next request; a new
  // buffer for each request would lose them.
  beast::flat_buffer buffer;
  while (!state->stopped) {
    // A parser reads one message only, so each request needs a new one, with the limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // One deadline for the whole read, head and body together. It also limits how long a
    // kept-alive connection may sit idle between two requests.
    stream->expires_after(kRequestTimeout);
    co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto answer = unreadable_answer(ec); answer && stream->socket().is_open()) {
        stream->expires_after(kWriteTimeout);
        co_await http::async_write(*stream, *answer, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    Request req = parser.release();
    Response res;
    auto outcome = gate->handle(req, client);
    if (auto* refused = std::get_if<Response>(&outcome)) {
      res = std::move(*refused);
    } else {
      // Lifts the read deadline while the method runs, which may take any time; the write below
      // sets its own.
      stream->expires_never();
      auto body = co_await methods->call(std::move(std::get<RpcCall>(outcome)), gate->session_id());
      res = gate->answer(req, std::move(body));
    }
    stream->expires_after(kWriteTimeout);
    co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // The answer carries the client's wish: after a request with "Connection: close" the loop ends
    // here.
    if (ec || !res.keep_alive()) break;
  }
  // Errors are ignored, since the peer may have closed first. Erasing the ticket afterwards frees
  // a place under kMaxConnections.
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
  std::lock_guard l(state->mu);
  state->connections.erase(ticket);
}

asio::awaitable<void> accept_loop(std::shared_ptr<RemoteServer::State> state, std::shared_ptr<Gate> gate,
                                  std::shared_ptr<Methods> methods) {
  auto ex = co_await asio::this_coro::executor;
  while (!state->stopped) {
    error_code ec;
    // The new socket gets a strand executor of its own here. The connection's coroutine is spawned
    // on it, and stop() posts its cancel to it, so the two do not touch the stream at the same
    // time.
    tcp::socket socket = co_await state->acceptor.async_accept(asio::make_strand(ex),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    // Tested again because stop() may have come during the wait; a socket accepted just then is
    // dropped.
    if (state->stopped) break;
    if (ec) {
      // Closing the acceptor ends the wait with this error. After others the loop pauses for 50
      // ms, so that a lasting error does not make it spin.
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors or a client that left before accept: keep serving.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    uint64_t ticket;
    {
      std::lock_guard l(state->mu);
      // Counted and inserted under one lock. With 256 entries the next client is closed without an
      // HTTP answer.
      if (state->connections.size() >= kMaxConnections) {
        stream->socket().close(ec);
        continue;
      }
      ticket = state->next++;
      state->connections.emplace(ticket, stream);
    }
    auto conn_ex = stream->get_executor();
    auto conn = serve_connection(stream, ticket, state, gate, methods);
    asio::co_spawn(conn_ex, std::move(conn), asio::detached);
  }
}

}  // namespace

Result<std::shared_ptr<RemoteServer>> RemoteServer::start(asio::any_io_executor runtime, ServerConfig config,
                                                          std::shared_ptr<Methods> methods) {
  // Built first because config is moved into the gate later.
  const std::string where = config.bind_address + ":" + std::to_string(config.port);
  error_code ec;
  // Accepts literal addresses only; a name such as "localhost" fails here.
  auto address = asio::ip::make_address(config.bind_address, ec);
  if (ec) return fail("Remote control cannot listen on " + where, ec.message());
  auto strand = asio::make_strand(runtime);
  tcp::acceptor acceptor(strand);
  const tcp::endpoint wanted(address, config.port);
  acceptor.open(wanted.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first error for the single
  // test below. Address reuse has to be set before bind; it allows binding while old connections
  // on the port are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Keeps an IPv6 listener, "::" included, from taking IPv4 connections too.
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  // Asks the socket for its port, since a wanted port of 0 is replaced by one the system picks.
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return fail("Remote control cannot listen on " + where, ec.message());

  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<RemoteServer> server(new RemoteServer);
  server->port_ = local.port();
  server->gate_ = std::make_shared<Gate>(std::move(config));
  server->state_ = std::make_shared<State>(std::move(acceptor));
  auto loop = accept_loop(server->state_, server->gate_, std::move(methods));
  asio::co_spawn(strand, std::move(loop), asio::detached);
  log::info("remote", "remote control listening on " + server->gate_->config().bind_address + ":" +
                          std::to_string(server->port_) +
                          (server->gate_->config().password_hash.empty() ? " without a password" : " with a password"));
  return server;
}

void RemoteServer::stop() {
  // The exchange lets only the first call through; the destructor may call again after an explicit
  // stop().
  if (!state_ || state_->stopped.exchange(true)) return;
  // The posted handler captures this copy, so the acceptor still exists when it runs, even if the
  // server is gone by then.
  auto state = state_;
  // The acceptor belongs to its strand; closing it there ends the loop's wait.
  asio::post(state->acceptor.get_executor(), [state] {
    error_code ec;
    state->acceptor.close(ec);
  });
  // Strong pointers are gathered under the lock and used after it. Each handler keeps its stream
  // alive until the cancel has run, which ends a pending read or write with operation_aborted.
  std::vector<std::shared_ptr<beast::tcp_stream>> open;
  {
    std::lock_guard l(state->mu);
    for (auto& [_, weak] : state->connections)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) asio::post(s->get_executor(), [s] { s->cancel(); });
  log::info("remote", "remote control stopped");
}

RemoteServer::~RemoteServer() { stop(); }

Status RemoteControl::apply(const settings::Settings& s) {
  std::lock_guard l(mu_);
  std::optional<ServerConfig> wanted;
  if (s.remote_enabled) wanted = ServerConfig::from(s);
  // Nothing to do when the configuration is the same and its server exists, or when remote control
  // is off and was off before.
  if (wanted == running_ && (server_ || !wanted)) return {};
  if (server_) {
    server_->stop();
    server_.reset();
  }
  // Cleared before the new start, so a failure leaves no configuration recorded and the next
  // apply() with the same settings tries again.
  running_.reset();
  if (!wanted) return {};
  auto started = RemoteServer::start(runtime_, *wanted, methods_);
  if (!started) {
    log::error("remote", started.error().chain_text());
    return fail(started.error());
  }
  server_ = std::move(*started);
  running_ = std::move(wanted);
  return {};
}

std::optional<uint16_t> RemoteControl::port() const {
  std::lock_guard l(mu_);
  if (!server_) return std::nullopt;
  return server_->port();
}

}  // namespace velmora::remote
