// The request handlers behind the media server's one route, and their two helpers.
//
// stream_file answers GET and HEAD with one file of one torrent, whole or as one byte range;
// preflight answers OPTIONS; requested_range decides the range; error_response builds every
// error answer. Every answer carries CORS headers, in the order the player's checks rely on.
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "media_stream/media_stream.hpp"

namespace velmora::engine::stream {
class FileStream;
}

namespace velmora::media_stream {

namespace http = boost::beast::http;
using StringResponse = http::response<http::string_body>;

// A byte range to send: start <= end < file length; status 200 (whole file, no Range) or 206.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  unsigned status = 200;
  bool operator==(const ByteRange&) const = default;
};

// The range to send for a Range header value (nullopt: no header) and a file length; nullopt
// when nothing can be served (empty file, malformed or unsatisfiable range, several ranges).
std::optional<ByteRange> requested_range(std::optional<std::string_view> range, uint64_t length);

// `status` with `message` as a text/plain body, then the three CORS headers.
StringResponse error_response(http::status status, std::string_view message);

// 204, empty body, the three CORS headers. Checks nothing.
StringResponse preflight();

// What stream_file answers: the status line and headers, and either `head`'s own body (errors)
// or `length` bytes read from `stream` (already positioned), pulled as the client takes them.
struct MediaResponse {
  StringResponse head;
  std::unique_ptr<engine::stream::FileStream> stream;
  uint64_t length = 0;
};

// Serves file `file_id` of torrent `torrent_id`: 404 "Media stream not found" for a wrong token
// (before the engine is asked anything), 404 with the engine's text when the file cannot be
// opened, 416 "Invalid range" with Content-Range "bytes */LENGTH", 500 with the I/O error's text
// when positioning fails; else 200/206 with the streamed body. Only the Range header is read.
boost::asio::awaitable<MediaResponse> stream_file(MediaState state, std::string_view token,
                                                  uint64_t torrent_id, uint64_t file_id,
                                                  const http::fields& headers);

// Exact comparison of a request's token with the server's, in time independent of where they
// differ (same result as a byte comparison).
bool token_matches(std::string_view given, std::string_view expected);

// Unsigned 64-bit decimal with an optional single leading '+'; nullopt for anything else
// (empty, spaces, signs, non-digits, overflow).
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace velmora::media_stream
