// The serving loop: a loopback listener, one coroutine per connection, the one route.

#include <poll.h>
#include <sys/socket.h>

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "engine/stream/streams.hpp"
#include "media_stream/handlers.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace velmora::media_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kPrefix = "/media/";

// Limits against clients that send too much or too slowly. A player's request head is well
// under 1 KiB and arrives at once.
constexpr std::size_t kHeaderLimit = 16 * 1024;  // request line and header fields together
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMaxWaiting = 512;  // connections waiting for a request head
constexpr auto kRequestTimeout = std::chrono::seconds(30);  // from the end of the previous answer
constexpr auto kWriteTimeout = std::chrono::seconds(10);    // for a refusal
constexpr auto kLingerTimeout = std::chrono::seconds(2);    // reading what follows a refusal
constexpr std::size_t kLingerBytes = 1 << 20;

StringResponse empty_response(http::status status) {
  StringResponse res{status, 11};
  res.content_length(0);
  return res;
}

StringResponse text_response(http::status status, std::string_view reason) {
  StringResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.content_length(reason.size());
  res.body() = std::string(reason);
  return res;
}

StringResponse bad_request(std::string_view reason) { return text_response(http::status::bad_request, reason); }

// The route "/media/{token}/{torrent_id}/{file_id}", matched on the raw path (no trailing slash,
// no case folding, no empty segment); nullopt for any other path.
std::optional<std::array<std::string_view, 3>> match_route(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  std::array<std::string_view, 3> seg;
  for (int i = 0; i < 3; ++i) {
    auto slash = path.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
    seg[i] = path.substr(0, slash);
    if (seg[i].empty()) return std::nullopt;
    if (i < 2) path.remove_prefix(slash + 1);
  }
  return seg;
}

// Routes one request. Path segments are decoded first; ids that are not unsigned integers are
// refused with 400 before stream_file runs.
asio::awaitable<MediaResponse> route(const MediaState& state,
                                     const http::request<http::string_body>& req) {
  MediaResponse out;
  auto target = req.target();
  auto segments = match_route(std::string_view(target.data(), target.size()));
  if (!segments) {
    out.head = empty_response(http::status::not_found);
    co_return out;
  }
  switch (req.method()) {
    case http::verb::get:
    case http::verb::head: {
      std::array<std::string, 3> decoded;
      for (int i = 0; i < 3; ++i) {
        decoded[i] = text::percent_decode((*segments)[i]);
        if (!text::is_valid_utf8(decoded[i])) {
          out.head = bad_request("Invalid URL: path segment is not valid UTF-8");
          co_return out;
        }
      }
      auto torrent_id = parse_u64(decoded[1]);
      auto file_id = parse_u64(decoded[2]);
      if (!torrent_id || !file_id) {
        const std::string& bad = torrent_id ? decoded[2] : decoded[1];
        out.head = bad_request("Invalid URL: cannot parse `" + bad + "` as an unsigned integer");
        co_return out;
      }
      co_return co_await stream_file(state, decoded[0], *torrent_id, *file_id, req.base());
    }
    case http::verb::options:
      out.head = preflight();
      co_return out;
    default:
      out.head = empty_response(http::status::method_not_allowed);
      out.head.set(http::field::allow, "GET,HEAD,OPTIONS");
      co_return out;
  }
}

// While a body is being sent, notices the client going away and cancels the stream, so that a
// read waiting for pieces ends and releases its deadlines. A hang-up shows as EOF or a reset on the
// socket. A client that sent more meanwhile (a pipelined request, left for the next read) and
// then hung up cannot be seen that way behind its unread bytes: from then on POLLRDHUP is looked
// for every 200 ms. Handlers run on the connection's strand, as the body loop does; they hold the
// descriptor number, which they touch only while the watch is alive.
class HangupWatch {
 public:
  HangupWatch(tcp::socket& socket, std::function<void()> cancel)
      : state_(std::make_shared<State>(socket.get_executor(), socket.native_handle(), std::move(cancel))) {
    socket.async_wait(tcp::socket::wait_read, [state = state_](const error_code& ec) {
      if (ec || state->done) return;
      char byte;
      ssize_t r = ::recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) state->cancel();
      else if (r > 0) poll_later(state);
    });
  }
  // The caller cancels the socket's wait (socket.cancel) before the socket goes.
  ~HangupWatch() {
    state_->done = true;
    state_->timer.cancel();
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  struct State {
    State(tcp::socket::executor_type ex, int fd, std::function<void()> cancel)
        : timer(ex), fd(fd), cancel(std::move(cancel)) {}
    asio::steady_timer timer;
    int fd;
    std::function<void()> cancel;
    bool done = false;
  };
  static void poll_later(const std::shared_ptr<State>& state) {
    state->timer.expires_after(std::chrono::milliseconds(200));
    state->timer.async_wait([state](const error_code& ec) {
      if (ec || state->done) return;
      pollfd p{state->fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        state->cancel();
      else
        poll_later(state);
    });
  }
  std::shared_ptr<State> state_;
};

// One connection's socket, shared with the idle list so that the list can drop it; touched only
// on the connection's strand.
struct Link {
  explicit Link(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool waiting = false;  // between requests: no request head read yet
};

// The connections waiting for a request head, oldest first. A client that opens connections and
// sends nothing, or one byte now and then, costs a descriptor each; past the cap the oldest
// waiting connection is dropped, so such clients can never keep a real request out.
class IdleConnections {
 public:
  explicit IdleConnections(std::size_t cap) : cap_(cap) {}

  // `link` waits for a request head from now on; returns its ticket for done().
  uint64_t wait(const std::shared_ptr<Link>& link) {
    std::weak_ptr<Link> dropped;
    uint64_t ticket;
    {
      std::lock_guard lock(mu_);
      ticket = next_++;
      waiting_.emplace(ticket, link);
      if (waiting_.size() > cap_) {
        dropped = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
      }
    }
    if (auto l = dropped.lock()) {
      auto ex = l->stream.get_executor();
      asio::post(ex, [dropped] {
        // A head that arrived meanwhile keeps its connection.
        if (auto l = dropped.lock(); l && l->waiting) l->stream.cancel();
      });
    }
    return ticket;
  }
  void done(uint64_t ticket) {
    std::lock_guard lock(mu_);
    waiting_.erase(ticket);
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Link>> waiting_;  // by ticket: oldest first
  uint64_t next_ = 0;
};

// Answers a request that cannot be read and closes the connection. The client may still be
// sending (an oversized head): its bytes are read and dropped for a moment after the answer, so
// that closing does not reset the connection before the answer is read.
asio::awaitable<void> refuse(Link& link, const StringResponse& res) {
  error_code ec;
  link.stream.expires_after(kWriteTimeout);
  co_await http::async_write(link.stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  link.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  link.stream.expires_after(kLingerTimeout);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto n = co_await link.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// The answer to a request head that could not be parsed, or nullopt when the client just went
// away or was dropped.
std::optional<StringResponse> unreadable_answer(const error_code& ec, const boost::beast::flat_buffer& buffer) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == beast::error::timeout)
    return std::nullopt;
  StringResponse res;
  if (ec == http::error::header_limit) {
    // No line end yet: the request line alone is over the limit.
    auto data = static_cast<const char*>(buffer.data().data());
    std::string_view seen(data, buffer.data().size());
    res = seen.find("\r\n") == std::string_view::npos
              ? text_response(http::status::uri_too_long, "Request line too long")
              : text_response(http::status::request_header_fields_too_large, "Request header fields too large");
  } else if (ec == http::error::body_limit) {
    res = text_response(http::status::payload_too_large, "Request body too large");
  } else {
    res = text_response(http::status::bad_request, "Bad request");
  }
  res.keep_alive(false);
  return res;
}

// A web view's network process hands a body on to its player only when the connection goes quiet
// (at most every 50 ms or so, never while bytes keep coming). A body sent from disk at full speed
// therefore reached the player as one lump of several MiB a fifth of a second or more after the
// request, which was most of what a seek waited for. The start of each answer goes out in steps
// with short breaks between them instead (16 MiB/s, above any media's bitrate); bytes that come no
// faster than that (pieces still arriving) are not held back.
class Pacer {
 public:
  static constexpr uint64_t kPacedBytes = 8 << 20;
  static constexpr uint64_t kStepBytes = 128 << 10;
  static constexpr auto kStepTime = std::chrono::milliseconds(8);

  explicit Pacer(const asio::any_io_executor& ex) : timer_(ex), start_(std::chrono::steady_clock::now()) {}

  // After the first `sent` bytes of the body have gone out: waits until the next step is due.
  asio::awaitable<void> sent(uint64_t sent) {
    if (sent >= kPacedBytes || sent < kStepBytes * (steps_ + 1)) co_return;
    steps_ = sent / kStepBytes;
    const auto due = start_ + kStepTime * steps_;
    if (std::chrono::steady_clock::now() >= due) co_return;
    timer_.expires_at(due);
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  uint64_t steps_ = 0;
};

// One line per streamed answer when it ends, so that a player's reading pattern (which ranges,
// how much of each, how long the first byte waited, why it ended) can be read from the log.
struct BodyTrace {
  BodyTrace(uint64_t connection, const http::request<http::string_body>& req, const MediaResponse& res,
            std::chrono::steady_clock::time_point asked)
      : connection(connection), asked(asked), length(res.length) {
    auto it = req.find(http::field::range);
    range = it == req.end() ? "none" : std::string(it->value());
    if (auto cr = res.head.find(http::field::content_range); cr != res.head.end()) answer = std::string(cr->value());
  }
  ~BodyTrace() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    auto ms = [&](std::chrono::steady_clock::time_point t) { return std::to_string(duration_cast<milliseconds>(t - asked).count()); };
    log::info("media", "connection " + std::to_string(connection) + ": range " + range + " -> " +
                           (answer.empty() ? "whole file" : answer) + ": sent " + std::to_string(sent) + " of " +
                           std::to_string(length) + " bytes in " + ms(now) + " ms (first byte " +
                           (sent > 0 || first_read ? ms(first) + " ms" : "never") + "), " +
                           (sent == length ? std::string("complete") : end));
  }
  void got(std::size_t) {
    if (!first_read) first = std::chrono::steady_clock::now();
    first_read = true;
  }
  uint64_t connection;
  std::chrono::steady_clock::time_point asked, first;
  bool first_read = false;
  uint64_t length, sent = 0;
  std::string range, answer, end = "ended";
};

std::atomic<uint64_t> g_connections{0};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const MediaState> state,
                                       std::shared_ptr<IdleConnections> idle) {
  const uint64_t connection = ++g_connections;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto link = std::make_shared<Link>(std::move(socket));
  beast::tcp_stream& stream = link->stream;
  boost::beast::flat_buffer buffer;
  std::vector<char> chunk;  // one body chunk, allocated on the first streamed answer
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The whole head (and a body, if any) must arrive within the time-out; meanwhile the
    // connection may be dropped to make room for others.
    link->waiting = true;
    const uint64_t ticket = idle->wait(link);
    stream.expires_after(kRequestTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    link->waiting = false;
    idle->done(ticket);
    stream.expires_never();
    if (ec) {
      if (auto answer = unreadable_answer(ec, buffer); answer && stream.socket().is_open())
        co_await refuse(*link, *answer);
      break;
    }
    const auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    const bool head = req.method() == http::verb::head;

    MediaState copy = *state;  // per-request state: a token copy and a shared streams reference
    const auto asked = std::chrono::steady_clock::now();
    MediaResponse res = co_await route(copy, req);
    res.head.version(req.version());
    res.head.keep_alive(keep_alive);

    // A streamed body waits on the client (a paused player stops reading): no time-out there.
    if (!res.stream) {
      if (head) {
        http::response_serializer<http::string_body> sr{res.head};
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res.head, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    } else {
      http::response_serializer<http::string_body> sr{res.head};
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!head) {
        if (chunk.empty()) chunk.resize(kChunk);
        HangupWatch watch(stream.socket(), res.stream->canceller());
        BodyTrace trace(connection, req, res, asked);
        uint64_t left = res.length;
        bool broken = false;
        Pacer pacer(stream.socket().get_executor());
        while (left > 0) {
          auto want = static_cast<std::size_t>(std::min<uint64_t>(left, kChunk));
          auto got = co_await res.stream->read(std::span<char>(chunk.data(), want));
          if (!got || *got == 0) {  // the body ends early; the length promised cannot be kept
            if (!got && !got.error().is(ErrorCode::cancelled))
              log::warn("media", "stream ended early: " + got.error().chain_text());
            trace.end = got ? "file ended early" : got.error().is(ErrorCode::cancelled) ? "client went away" : "read failed";
            broken = true;
            break;
          }
          trace.got(*got);
          co_await asio::async_write(stream, asio::buffer(chunk.data(), *got),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            trace.end = "client went away";
            broken = true;
            break;
          }
          trace.sent += *got;
          left -= *got;
          if (left > 0) co_await pacer.sent(trace.sent);
        }
        stream.socket().cancel(ec);  // ends the hang-up watch
        if (broken) break;
      }
      res.stream.reset();  // releases the stream before waiting for the next request
    }
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  stream.socket().close(ec);
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const MediaState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto idle = std::make_shared<IdleConnections>(kMaxWaiting);
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ex),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (transient_accept_error(ec)) {
        // Out of descriptors or a client that left before accept: keep serving.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      log::error("media", "media stream server stopped: " + ec.message());
      co_return;
    }
    auto conn_ex = socket.get_executor();
    auto conn = serve_connection(std::move(socket), state, idle);
    asio::co_spawn(conn_ex, std::move(conn), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> start(std::shared_ptr<engine::stream::Streams> streams) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("media", "media stream server cannot listen: " + ec.message());
    co_return fail(ec.message());
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  std::string token = uuid_v4_simple();
  auto state = std::make_shared<const MediaState>(MediaState{token, std::move(streams)});
  auto loop = serve(std::move(acceptor), std::move(state));
  asio::co_spawn(ex, std::move(loop), asio::detached);
  log::info("media", "media stream server listening on 127.0.0.1:" + std::to_string(local.port()));
  co_return "http://127.0.0.1:" + std::to_string(local.port()) + "/media/" + token;
}

}  // namespace velmora::media_stream
