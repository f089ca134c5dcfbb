/*
 * Reads the JSON of add requests, queue moves and option changes into the engine's types. Small
 * helpers find a field, check its type and word the error; the readers call them in turn and stop
 * at the first failure, so a reply names one problem and no half-filled result gets out. Surplus
 * keys are refused in an options change but ignored in the other objects read here.
 */
#include "wire/requests.hpp"

#include <cmath>

namespace velmora::wire {
namespace {

using nlohmann::json;

// Names a JSON value's type the way the reasons below speak of it.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Floats and integers are told apart here, unlike in json_type_name, so a refusal of 1.5 where
    // a whole number is wanted shows what was wrong.
    case json::value_t::number_float: return "floating-point number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

// The number 5 under `kind` gives "invalid type for `kind`: expected a string, found integer".
Error invalid_type(std::string_view key, const json& found, std::string_view expected) {
  return Error("invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
               type_name(found));
}

// The returned pointer leads into `object` and is good only while that lives unchanged. A null
// value counts as present and is left to the caller's type check.
Result<const json*> field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> string_field(const json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(invalid_type(key, **v, "a string"));
  return (*v)->get<std::string>();
}

// Runs before any field lookup, because find on a non-object returns end() and the refusal would
// then speak of a missing field, not of the wrong type.
Status expect_object(const json& j) {
  if (!j.is_object()) return fail("invalid type: expected an object, found " + type_name(j));
  return {};
}

// {"mode": "global" | "forever" | "own", "ratio": number >= 0.1 | null, "minutes": integer >= 1 | null};
// an own goal needs a ratio or a time.
Result<engine::SeedGoal> read_seed_goal(const json& v) {
  if (!v.is_object()) return fail(invalid_type("seedGoal", v, "an object"));
  engine::SeedGoal goal;
  auto mode = string_field(v, "mode");
  if (!mode) return fail(mode.error());
  bool known = false;
  // Compares with the same name function that options_json writes with, so the names read and
  // written stay equal. The separate flag is needed because goal.mode holds a value even when
  // nothing matched.
  for (auto m : {engine::SeedGoal::Mode::global, engine::SeedGoal::Mode::forever, engine::SeedGoal::Mode::own})
    if (*mode == engine::seed_goal_mode_name(m)) goal.mode = m, known = true;
  if (!known) return fail("unknown variant `" + *mode + "` for `mode`, expected `global`, `forever` or `own`");
  // For the other two modes, ratio and minutes are neither checked nor kept.
  if (goal.mode != engine::SeedGoal::Mode::own) return goal;
  if (auto r = v.find("ratio"); r != v.end() && !r->is_null()) {
    // The number test comes first because get<double> throws on a string, for one.
    if (!r->is_number() || r->get<double>() < 0.1) return fail("invalid value for `ratio`: expected null or a number from 0.1");
    // Keeps two decimals: 1.256 becomes 125.6, rounds to 126 and is stored as 1.26. Rounding
    // cannot take an accepted ratio below 0.1.
    goal.own.ratio = std::round(r->get<double>() * 100.0) / 100.0;
  }
  if (auto m = v.find("minutes"); m != v.end() && !m->is_null()) {
    // A parsed negative number is stored as signed and 5.0 as a float, so both fail the first
    // test; zero fails the second.
    if (!m->is_number_unsigned() || m->get<uint64_t>() == 0)
      return fail("invalid value for `minutes`: expected null or a whole number of minutes from 1");
    goal.own.minutes = m->get<uint64_t>();
  }
  // Absent and null count alike as not given, so a bare {"mode": "own"} ends here.
  if (!goal.own.ratio && !goal.own.minutes) return fail("an own seeding goal needs a ratio or a time");
  return goal;
}

}  // namespace

Result<engine::TorrentSource> read_torrent_source(const json& j) {
  if (auto ok = expect_object(j); !ok) return fail(ok.error());
  auto kind_value = field(j, "kind");
  if (!kind_value) return fail(kind_value.error());
  const json& k = **kind_value;
  if (!k.is_string()) return fail(invalid_type("kind", k, "a string"));
  engine::TorrentSource source;
  // get_ref throws on a type mismatch, so the string check above has to stay ahead of it.
  const auto& kind = k.get_ref<const std::string&>();
  if (kind == "magnet") {
    source.kind = engine::SourceKind::Magnet;
  } else if (kind == "file") {
    source.kind = engine::SourceKind::File;
  } else {
    return fail("unknown variant `" + kind + "` for `kind`, expected `magnet` or `file`");
  }
  // Only the type is checked; any string passes, whichever kind was named.
  auto value = string_field(j, "value");
  if (!value) return fail(value.error());
  source.value = std::move(*value);
  return source;
}

Result<engine::AddRequest> read_add_request(const json& j) {
  if (auto ok = expect_object(j); !ok) return fail(ok.error());
  engine::AddRequest request;
  auto src = field(j, "source");
  if (!src) return fail(src.error());
  auto source = read_torrent_source(**src);
  // The prefix tells a fault inside the source from one at the top level, such as a missing `kind`
  // from a missing `destination`.
  if (!source) return fail("invalid `source`: " + source.error().chain_text());
  request.source = std::move(*source);

  auto destination = string_field(j, "destination");
  if (!destination) return fail(destination.error());
  request.destination = std::move(*destination);

  // The key is required, but an empty array is accepted. Order and duplicates are kept, and no
  // index is compared with a file count.
  auto indices = field(j, "fileIndices");
  if (!indices) return fail(indices.error());
  const json& arr = **indices;
  if (!arr.is_array()) return fail(invalid_type("fileIndices", arr, "an array of unsigned integers"));
  request.file_indices.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    const json& v = arr[i];
    // Parsed non-negative integers are stored as unsigned; the next branch takes those stored as
    // signed, as in a value built in code from an int.
    if (v.is_number_unsigned()) {
      request.file_indices.push_back(v.get<uint64_t>());
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      request.file_indices.push_back(static_cast<uint64_t>(v.get<int64_t>()));
    } else {
      // Any integer that gets here is negative. For [0, -3] the refusal names `fileIndices[1]` and
      // ends in "found negative integer -3".
      std::string found = v.is_number_integer() ? "negative integer " + v.dump() : type_name(v);
      return fail("invalid value for `fileIndices[" + std::to_string(i) + "]`: expected an unsigned integer, found " +
                  found);
    }
  }
  return request;
}

// Takes the bare string, not an object around it, and matches it exactly, so "Top" is refused.
Result<engine::QueueMove> read_queue_move(const json& j) {
  if (!j.is_string()) return fail("invalid type: expected a string, found " + type_name(j));
  const auto& m = j.get_ref<const std::string&>();
  if (m == "top") return engine::QueueMove::top;
  if (m == "up") return engine::QueueMove::up;
  if (m == "down") return engine::QueueMove::down;
  if (m == "bottom") return engine::QueueMove::bottom;
  return fail("unknown variant `" + m + "`, expected `top`, `up`, `down` or `bottom`");
}

Result<engine::TorrentOptionsChange> read_options_change(const json& j) {
  if (auto ok = expect_object(j); !ok) return fail(ok.error());
  // Only the options named in the JSON are assigned, so {} succeeds and returns the change as
  // constructed.
  engine::TorrentOptionsChange change;
  for (const auto& [key, v] : j.items()) {
    if (key == "downloadLimitKbps" || key == "uploadLimitKbps") {
      // A limit of 0 is accepted, unlike zero minutes in a seeding goal; null, fractions and
      // negative numbers are refused.
      uint64_t kbps = 0;
      if (v.is_number_unsigned()) kbps = v.get<uint64_t>();
      else if (v.is_number_integer() && v.get<int64_t>() >= 0) kbps = uint64_t(v.get<int64_t>());
      else return fail(invalid_type(key, v, "an unsigned integer"));
      (key == "downloadLimitKbps" ? change.download_limit_kbps : change.upload_limit_kbps) = kbps;
    } else if (key == "sequential" || key == "firstLastPiecesFirst" || key == "forceStart") {
      if (!v.is_boolean()) return fail(invalid_type(key, v, "a boolean"));
      (key == "sequential"             ? change.sequential
       : key == "firstLastPiecesFirst" ? change.first_last_pieces_first
                                       : change.force_start) = v.get<bool>();
    } else if (key == "seedGoal") {
      // The goal is read as a whole, so `mode` is required even when only the ratio is to change.
      auto goal = read_seed_goal(v);
      if (!goal) return fail(goal.error());
      change.seed_goal = *goal;
    } else {
      // A misspelt option would otherwise change nothing and answer success.
      return fail("unknown field `" + key +
                  "`, expected one of `downloadLimitKbps`, `uploadLimitKbps`, `sequential`, `firstLastPiecesFirst`, "
                  "`seedGoal`, `forceStart`");
    }
  }
  return change;
}

}  // namespace velmora::wire
