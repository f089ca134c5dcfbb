// Bencoding (BEP 3): a small value tree, a canonical encoder and a strict decoder.
// Dictionaries are std::map, so the encoder always writes keys in sorted byte order.
// Pure functions over values; safe from any thread. Value is a plain value type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace velmora::torrent_creator::bencode {

struct Value;
using List = std::vector<Value>;
// std::string compares bytes as unsigned chars, which is the order BEP 3 asks for.
using Dict = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<int64_t, std::string, List, Dict> v;

  Value() : v(int64_t{0}) {}
  Value(int64_t i) : v(i) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Dict d) : v(std::move(d)) {}

  const int64_t* as_int() const { return std::get_if<int64_t>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const List* as_list() const { return std::get_if<List>(&v); }
  const Dict* as_dict() const { return std::get_if<Dict>(&v); }
  // The value under `key` when this is a dictionary holding it, else nullptr.
  const Value* find(std::string_view key) const;
};

// Appends the canonical encoding of `value` to `out`.
void encode(const Value& value, std::string& out);
std::string encode(const Value& value);

struct Decoded {
  Value value;
  // The raw bytes of the top-level dictionary's "info" value, if it has one (a view into the
  // decoded input).
  std::string_view info_bytes;
};

// Decodes exactly one value spanning all of `bytes`, accepting only the canonical form:
// integers without leading zeros or "-0", dictionary keys unique and in ascending order,
// nesting at most 64 deep, nothing after the value. Fails with a lower-case reason and the
// byte offset ("unexpected end of input at byte 12", "dictionary keys out of order at byte 40").
Result<Decoded> decode(std::string_view bytes);

}  // namespace velmora::torrent_creator::bencode
