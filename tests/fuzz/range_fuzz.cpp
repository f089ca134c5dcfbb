// The stream server's Range header decision: 8 bytes of file length, then the header value.
#include <cstring>

#include "fuzz.hpp"
#include "media_stream/handlers.hpp"

using velmora::media_stream::parse_u64;
using velmora::media_stream::requested_range;

// Splits the input into a file length and a Range header, then checks requested_range against
// several lengths and parse_u64 on the same text. Input under 8 bytes is all header, with length
// 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t length = 0;
  if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view header = as_text(data, size);
  // The remainder gives lengths of 0 to 1999, which short numbers in a header can reach; the last
  // two are the extremes.
  for (auto length_of : {length, length % 2000, uint64_t(0), UINT64_MAX}) {
    auto r = requested_range(header, length_of);
    if (r) {
      // The end is inclusive, so an empty file can satisfy no range.
      FUZZ_CHECK(r->start <= r->end && r->end < length_of);
      FUZZ_CHECK(r->status == 206);
      FUZZ_CHECK(header.starts_with("bytes=") && header.find(',') == std::string_view::npos);
    }
    auto whole = requested_range(std::nullopt, length_of);
    FUZZ_CHECK(length_of == 0 ? !whole : (whole && whole->start == 0 && whole->end == length_of - 1));
  }
  if (auto v = parse_u64(header)) {
    std::string_view digits = header.starts_with('+') ? header.substr(1) : header;
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    // Leading zeros aside, the value prints back as its digits.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // "+007" is compared as "7"; "000" is stripped to nothing, hence the "0".
    FUZZ_CHECK(std::to_string(*v) == (digits.empty() ? "0" : std::string(digits)));
  }
  return 0;
}
