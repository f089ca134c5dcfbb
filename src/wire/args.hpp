// Reading one command's arguments from its JSON object, strictly, with the rejection texts the
// interface shows ("invalid args `id` for command `pause_torrent`: …"). A value type over a
// borrowed JSON object; use it on one thread while the object lives.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::wire {

// The text a rejected request is answered with.
using Rejection = std::string;

class Args {
 public:
  // `args` is the request's arguments; anything but an object reads as an empty object.
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A JSON number that is a non-negative integer within 64 bits (torrent ids, file indices).
  std::expected<uint64_t, Rejection> u64(std::string_view key) const;
  // JSON true or false only.
  std::expected<bool, Rejection> boolean(std::string_view key) const;
  // A JSON string.
  std::expected<std::string, Rejection> text(std::string_view key) const;
  // A record read by its owner's strict reader; the reader's chain text is the reason.
  template <class Reader>
  auto record(std::string_view key, Reader&& read) const
      -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, Rejection> {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = read(**v);
    if (!r) return std::unexpected(reject(key, r.error().chain_text()));
    return std::move(*r);
  }

  // "invalid args `KEY` for command `NAME`: REASON".
  Rejection reject(std::string_view key, std::string_view reason) const;

 private:
  std::expected<const nlohmann::json*, Rejection> value(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

// "null", "boolean", "number", "string", "array", "object": how a reason names a JSON value's type.
std::string_view json_type_name(const nlohmann::json& j);

}  // namespace velmora::wire
