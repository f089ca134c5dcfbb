/*
 * Pulls typed arguments out of a command's JSON and words the refusal when one does not fit. Every
 * reader starts with the same key lookup, so a missing key gives the same text whatever type was
 * wanted. The type check that follows converts nothing: the string "5" is not a number and 1 is
 * not a boolean. The lookup returns a pointer into the borrowed JSON, so a value is copied only
 * when a reader extracts it.
 */
#include "wire/args.hpp"


namespace velmora::wire {

std::string_view json_type_name(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

Rejection Args::reject(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return out;
}

std::expected<const nlohmann::json*, Rejection> Args::value(std::string_view key) const {
  // A key holding null counts as found, so it is refused later by type and not as missing.
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(reject(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

std::expected<uint64_t, Rejection> Args::u64(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto& j = **v;
  // is_number_integer() is also true for unsigned values, so this test has to come first. 5.0 is
  // stored as a float and refused, as is an integer too large for 64 bits.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer())  // only negative integers parse as signed
    return std::unexpected(reject(key, "invalid value: integer " + std::to_string(j.get<int64_t>()) + ", expected a non-negative integer"));
  if (j.is_number_float())
    return std::unexpected(reject(key, "invalid type: floating point " + j.dump() + ", expected a non-negative integer"));
  return std::unexpected(reject(key, "invalid type: " + std::string(json_type_name(j)) + ", expected a non-negative integer"));
}

std::expected<bool, Rejection> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_boolean())
    return std::unexpected(reject(key, "invalid type: " + std::string(json_type_name(**v)) + ", expected a boolean"));
  return (*v)->get<bool>();
}

std::expected<std::string, Rejection> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_string())
    return std::unexpected(reject(key, "invalid type: " + std::string(json_type_name(**v)) + ", expected a string"));
  return (*v)->get<std::string>();
}

}  // namespace velmora::wire
