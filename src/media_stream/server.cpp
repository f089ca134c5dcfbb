// The serving loop: a loopback listener, one coroutine per connection, the one route.

#include <sys/socket.h>

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "engine/session/file_stream.hpp"
#include "media_stream/handlers.hpp"
#include "support/uuid.hpp"

namespace velmora::media_stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kPrefix = "/media/";

StringResponse empty_response(http::status status) {
  StringResponse res{status, 11};
  res.content_length(0);
  return res;
}

StringResponse bad_request(std::string_view reason) {
  StringResponse res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.content_length(reason.size());
  res.body() = std::string(reason);
  return res;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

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
        decoded[i] = percent_decode((*segments)[i]);
        if (!valid_utf8(decoded[i])) {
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

// While a body is being sent, notices the client going away (EOF or reset on the socket) and
// cancels the stream, so that a read waiting for pieces ends and releases its deadlines. Data
// arriving instead (a pipelined request) is left for the next read.
void watch_for_hangup(tcp::socket& socket, std::function<void()> cancel) {
  // The handler may run after this connection is gone: it holds the descriptor number and a
  // canceller that outlives the stream, never the socket object.
  const int fd = socket.native_handle();
  socket.async_wait(tcp::socket::wait_read, [fd, cancel = std::move(cancel)](const error_code& ec) {
    if (ec) return;
    char byte;
    ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) cancel();
  });
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const MediaState> state) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  boost::beast::flat_buffer buffer;
  std::vector<char> chunk;  // one body chunk, allocated on the first streamed answer
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          socket.is_open()) {
        auto res = bad_request("Bad request");
        res.keep_alive(false);
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    const auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    const bool head = req.method() == http::verb::head;

    MediaState copy = *state;  // per-request state: a token copy and a shared session reference
    MediaResponse res = co_await route(copy, req);
    res.head.version(req.version());
    res.head.keep_alive(keep_alive);

    if (!res.stream) {
      if (head) {
        http::response_serializer<http::string_body> sr{res.head};
        co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(socket, res.head, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    } else {
      http::response_serializer<http::string_body> sr{res.head};
      co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!head) {
        if (chunk.empty()) chunk.resize(kChunk);
        watch_for_hangup(socket, res.stream->canceller());
        uint64_t left = res.length;
        bool broken = false;
        while (left > 0) {
          auto want = static_cast<std::size_t>(std::min<uint64_t>(left, kChunk));
          auto got = co_await res.stream->read(std::span<char>(chunk.data(), want));
          if (!got || *got == 0) {  // the body ends early; the length promised cannot be kept
            broken = true;
            break;
          }
          co_await asio::async_write(socket, asio::buffer(chunk.data(), *got),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            broken = true;
            break;
          }
          left -= *got;
        }
        socket.cancel(ec);  // ends the hang-up watch
        if (broken) break;
      }
      res.stream.reset();  // releases the stream before waiting for the next request
    }
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  socket.close(ec);
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const MediaState> state) {
  auto ex = co_await asio::this_coro::executor;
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
      std::fprintf(stderr, "media stream server stopped: %s\n", ec.message().c_str());
      co_return;
    }
    auto conn_ex = socket.get_executor();
    auto conn = serve_connection(std::move(socket), state);
    asio::co_spawn(conn_ex, std::move(conn), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> start(std::shared_ptr<engine::session::Session> session) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ec.message());
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  std::string token = uuid_v4_simple();
  auto state = std::make_shared<const MediaState>(MediaState{token, std::move(session)});
  auto loop = serve(std::move(acceptor), std::move(state));
  asio::co_spawn(ex, std::move(loop), asio::detached);
  co_return "http://127.0.0.1:" + std::to_string(local.port()) + "/media/" + token;
}

}  // namespace velmora::media_stream
