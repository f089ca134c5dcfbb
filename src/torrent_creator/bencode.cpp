/*
 * Encodes by walking the value tree recursively and appending to one string, and decodes by
 * recursive descent over the input with a single cursor. On success each decoding step leaves the
 * cursor just past what it consumed, and its caller carries on from there. The first failure is
 * passed up and ends the decode.
 */
#include "torrent_creator/bencode.hpp"

#include <charconv>

namespace velmora::torrent_creator::bencode {

const Value* Value::find(std::string_view key) const {
  const Dict* d = as_dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

namespace {

void encode_string(std::string_view s, std::string& out) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

struct Decoder {
  std::string_view in;
  size_t pos = 0;
  std::string_view info;
  static constexpr int kMaxDepth = 64;

  std::unexpected<Error> error(std::string_view what, size_t at) const {
    return fail(std::string(what) + " at byte " + std::to_string(at));
  }

  // Reads a number and steps past `end`, which is 'e' for an integer value and ':' for a string's
  // length prefix. Expects pos at the sign or first digit.
  Result<int64_t> integer(char end) {
    size_t start = pos;
    bool neg = pos < in.size() && in[pos] == '-';
    if (neg) ++pos;
    size_t digits = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    if (pos == digits) return error(pos >= in.size() ? "unexpected end of input" : "invalid integer", start);
    // "0" passes with its single digit; "007" fails for its length and "-0" for its sign.
    if (in[digits] == '0' && (pos - digits > 1 || neg)) return error("non-canonical integer", start);
    if (pos >= in.size()) return error("unexpected end of input", pos);
    if (in[pos] != end) return error("invalid integer", start);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(in.data() + start, in.data() + pos, v);
    if (ec != std::errc{}) return error("integer out of range", start);
    ++pos;
    return v;
  }

  Result<std::string> string() {
    size_t start = pos;
    auto len = integer(':');
    if (!len) return std::unexpected(len.error());
    if (*len < 0 || in[start] == '-') return error("negative string length", start);
    // pos never exceeds in.size(), so the subtraction cannot wrap. Without this check substr would
    // quietly shorten the string and pos would run past the end.
    if (static_cast<uint64_t>(*len) > in.size() - pos) return error("unexpected end of input", in.size());
    std::string s(in.substr(pos, static_cast<size_t>(*len)));
    pos += static_cast<size_t>(*len);
    return s;
  }

  Result<Value> value(int depth) {
    if (pos >= in.size()) return error("unexpected end of input", pos);
    // Bounds the recursion. The outermost value has depth 0, so one inside 64 containers still
    // passes and one inside 65 fails.
    if (depth > kMaxDepth) return error("nesting too deep", pos);
    char c = in[pos];
    if (c == 'i') {
      ++pos;
      auto i = integer('e');
      if (!i) return std::unexpected(i.error());
      return Value(*i);
    }
    if (c >= '0' && c <= '9') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    if (c == 'l') {
      ++pos;
      List l;
      while (pos < in.size() && in[pos] != 'e') {
        auto v = value(depth + 1);
        if (!v) return v;
        l.push_back(std::move(*v));
      }
      if (pos >= in.size()) return error("unexpected end of input", pos);
      ++pos;
      return Value(std::move(l));
    }
    if (c == 'd') {
      ++pos;
      Dict d;
      // Points at a key inside `d`; map nodes do not move, so it stays valid through later
      // insertions.
      const std::string* last = nullptr;
      while (pos < in.size() && in[pos] != 'e') {
        size_t key_at = pos;
        if (in[pos] < '0' || in[pos] > '9') return error("dictionary key is not a string", pos);
        auto k = string();
        if (!k) return std::unexpected(k.error());
        // Strictly ascending, so a repeated key fails here too.
        if (last && !(*last < *k)) return error("dictionary keys out of order", key_at);
        size_t value_at = pos;
        auto v = value(depth + 1);
        if (!v) return v;
        // Must precede the move of *k below. For "d4:infoi1ee" value_at is 7 and pos is 10, giving
        // "i1e".
        if (depth == 0 && *k == "info") info = in.substr(value_at, pos - value_at);
        // The key is greater than those before it, so end() is the exact hint.
        last = &d.emplace_hint(d.end(), std::move(*k), std::move(*v))->first;
      }
      if (pos >= in.size()) return error("unexpected end of input", pos);
      ++pos;
      return Value(std::move(d));
    }
    return error("invalid value type", pos);
  }
};

}  // namespace

void encode(const Value& value, std::string& out) {
  if (auto i = value.as_int()) {
    out += 'i';
    out += std::to_string(*i);
    out += 'e';
  } else if (auto s = value.as_string()) {
    encode_string(*s, out);
  } else if (auto l = value.as_list()) {
    out += 'l';
    for (const auto& e : *l) encode(e, out);
    out += 'e';
  } else if (auto d = value.as_dict()) {
    out += 'd';
    for (const auto& [k, e] : *d) {
      encode_string(k, out);
      encode(e, out);
    }
    out += 'e';
  }
}

std::string encode(const Value& value) {
  std::string out;
  encode(value, out);
  return out;
}

Result<Decoded> decode(std::string_view bytes) {
  Decoder d{bytes};
  auto v = d.value(0);
  if (!v) return std::unexpected(v.error());
  // value() stops after one value: "i1ei2e" fails here at byte 3.
  if (d.pos != bytes.size()) return d.error("trailing data", d.pos);
  return Decoded{std::move(*v), d.info};
}

}  // namespace velmora::torrent_creator::bencode
