#include "engine/session/store.hpp"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::engine::session {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct NotAnId : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A JSON integer from 0 to 2^64-1. nlohmann's get<uint64_t>() also converts fractions and
// floating-point numbers of any size, which is undefined beyond the type's range.
uint64_t u64_of(const nlohmann::json& v, const char* what) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  throw NotAnId(std::string(what) + " is not a non-negative integer");
}
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[uint8_t(kAlphabet[k])] = k;
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = rev[uint8_t(c)]) < 0) {
        return std::nullopt;
      }
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(x >> 16);
    if (pad < 2) out += char((x >> 8) & 255);
    if (pad < 1) out += char(x & 255);
  }
  return out;
}

std::string encode_store(const StoredSession& s) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["next_id"] = s.next_id;
  auto& arr = j["torrents"] = nlohmann::ordered_json::array();
  for (const auto& t : s.torrents) {
    nlohmann::ordered_json o;
    o["id"] = t.id;
    o["info_hash"] = t.info_hash;
    o["metainfo"] = base64_encode(t.metainfo);
    o["trackers"] = t.trackers;
    // Paths are raw bytes; keep them exact.
    o["output_folder"] = base64_encode(t.output_folder);
    o["only_files"] = t.only_files ? nlohmann::ordered_json(*t.only_files) : nlohmann::ordered_json();
    o["paused"] = t.paused;
    o["created_folder"] = t.created_folder;
    arr.push_back(std::move(o));
  }
  return j.dump(1);
}

Result<StoredSession> decode_store(std::string_view text) {
  const std::string kMsg = "error deserializing session database";
  try {
    auto j = nlohmann::json::parse(text);
    StoredSession s;
    s.next_id = u64_of(j.at("next_id"), "next_id");
    for (const auto& o : j.at("torrents")) {
      StoredTorrent t;
      t.id = u64_of(o.at("id"), "torrent id");
      t.info_hash = o.at("info_hash").get<std::string>();
      auto mi = base64_decode(o.at("metainfo").get<std::string>());
      auto of = base64_decode(o.at("output_folder").get<std::string>());
      if (!mi || !of) return fail(kMsg, "invalid base64 in torrent " + std::to_string(t.id));
      t.metainfo = std::move(*mi);
      t.output_folder = std::move(*of);
      t.trackers = o.at("trackers").get<std::vector<std::string>>();
      if (const auto& sel = o.at("only_files"); !sel.is_null()) {
        if (!sel.is_array()) return fail(kMsg, "only_files is not an array");
        t.only_files.emplace();
        for (const auto& i : sel) t.only_files->push_back(u64_of(i, "file index"));
      }
      t.paused = o.at("paused").get<bool>();
      t.created_folder = o.value("created_folder", false);
      if (t.id >= s.next_id) return fail(kMsg, "torrent id " + std::to_string(t.id) + " not below next_id");
      s.torrents.push_back(std::move(t));
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(kMsg, e.what());
  } catch (const NotAnId& e) {
    return fail(kMsg, e.what());
  }
}

}  // namespace velmora::engine::session
