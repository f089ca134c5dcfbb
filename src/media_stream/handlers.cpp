/*
 * Turns a media request into a response head plus, on success, an open stream positioned at the
 * first byte to send. stream_file checks the token, opens the file, settles the range, seeks, and
 * only then fills in the success headers. A failure at one of these steps returns an error head
 * without a stream. The body itself is not read here: the caller takes length bytes from the
 * returned stream.
 */
#include "media_stream/handlers.hpp"

#include <string>

#include "engine/stream/streams.hpp"

namespace velmora::media_stream {

namespace {

void set_cors(StringResponse& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Range");
}

}  // namespace

// A second '+' fails the digit test, so "+5" gives 5 and "++5" gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Equal sizes also keep expected[i] within bounds in the loop.
  if (given.size() != expected.size()) return false;
  // Differing bits are ORed in and never cleared, so one mismatch anywhere leaves this nonzero.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char sink = diff;
  return sink == 0;
}

std::optional<ByteRange> requested_range(std::optional<std::string_view> range, uint64_t length) {
  // Has to come first: length - 1 below would wrap around for an empty file.
  if (length == 0) return std::nullopt;
  if (!range) return ByteRange{0, length - 1, 200};
  std::string_view v = *range;
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7E) || u == '\t')) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  if (v.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = v.substr(0, dash), last = v.substr(dash + 1);

  // For a length of 1000, "bytes=900-" keeps this end and gives 900 to 999, and "bytes=900-5000"
  // is clamped to the same range.
  uint64_t start = 0, end = length - 1;
  if (first.empty()) {
    auto n = parse_u64(last);
    if (!n || *n == 0) return std::nullopt;
    // A suffix range counts back from the end: for a length of 1000, "bytes=-200" starts at 800. A
    // suffix longer than the file means the whole file, and testing that first keeps the
    // subtraction from wrapping.
    start = *n >= length ? 0 : length - *n;
  } else {
    auto s = parse_u64(first);
    if (!s) return std::nullopt;
    start = *s;
    if (!last.empty()) {
      auto e = parse_u64(last);
      if (!e) return std::nullopt;
      end = std::min(*e, length - 1);
    }
  }
  // Refuses a start at or past the end of the file, and reversed ranges such as "bytes=500-400".
  if (start >= length || end < start) return std::nullopt;
  return ByteRange{start, end, 206};
}

StringResponse error_response(http::status status, std::string_view message) {
  // Beast writes HTTP/1.1 as version 11.
  StringResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.content_length(message.size());
  res.body() = std::string(message);
  set_cors(res);
  return res;
}

StringResponse preflight() {
  StringResponse res{http::status::no_content, 11};
  set_cors(res);
  return res;
}

// The state is copied into the coroutine, but token and headers refer to the caller's storage,
// which must stay alive until the coroutine has finished.
boost::asio::awaitable<MediaResponse> stream_file(MediaState state, std::string_view token,
                                                  uint64_t torrent_id, uint64_t file_id,
                                                  const http::fields& headers) {
  using engine::stream::FileStream;
  MediaResponse out;
  if (!token_matches(token, state.token)) {
    out.head = error_response(http::status::not_found, "Media stream not found");
    co_return out;
  }
  auto opened = state.streams->open(torrent_id, file_id);
  if (!opened) {
    out.head = error_response(http::status::not_found, opened.error().engine_text());
    co_return out;
  }
  std::unique_ptr<FileStream> stream = std::move(*opened);
  const uint64_t length = stream->length();

  // No Range header leaves this empty and selects the whole file with 200, whereas a header with
  // an empty value is passed on and ends in 416.
  std::optional<std::string_view> range_header;
  if (auto it = headers.find(http::field::range); it != headers.end()) range_header = std::string_view(it->value().data(), it->value().size());
  auto range = requested_range(range_header, length);
  if (!range) {
    out.head = error_response(http::status::range_not_satisfiable, "Invalid range");
    out.head.set(http::field::content_range, "bytes */" + std::to_string(length));
    co_return out;  // the stream is dropped here
  }
  // Seeking before the success headers are written lets a failure still answer with a clean 500
  // head.
  if (auto sought = stream->seek(range->start); !sought) {
    out.head = error_response(http::status::internal_server_error, sought.error().engine_text());
    co_return out;
  }

  // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes, sent as "bytes 800-999/1000"
  // when the file has 1000.
  const uint64_t count = range->end - range->start + 1;
  StringResponse& res = out.head;
  res.result(range->status == 206 ? http::status::partial_content : http::status::ok);
  res.version(11);
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::access_control_allow_origin, "*");
  // Browsers hide Accept-Ranges and Content-Range from cross-origin scripts unless they are
  // exposed.
  res.set(http::field::access_control_expose_headers, "Accept-Ranges, Content-Length, Content-Range");
  res.content_length(count);
  if (range->status == 206)
    res.set(http::field::content_range, "bytes " + std::to_string(range->start) + "-" +
                                            std::to_string(range->end) + "/" + std::to_string(length));
  // Looked up last, after the range is decided and the stream positioned.
  if (auto type = state.streams->media_type(torrent_id, file_id); type)
    res.set(http::field::content_type, *type);
  // Ownership passes to the caller only here, so a non-null stream marks a successful answer.
  out.stream = std::move(stream);
  out.length = count;
  co_return out;
}

}  // namespace velmora::media_stream
