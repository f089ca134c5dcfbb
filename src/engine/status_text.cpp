#include "engine/status_text.hpp"

#include <cstdio>

namespace velmora::engine {

using nlohmann::ordered_json;

std::string speed_text(double mbps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f MiB/s", mbps);
  return buf;
}

std::string remaining_time_text(uint64_t s) {
  using std::to_string;
  if (s < 60) return to_string(s) + "s";
  if (s < 3600) return to_string(s / 60) + "m " + to_string(s % 60) + "s";
  return to_string(s / 3600) + "h " + to_string((s % 3600) / 60) + "m";
}

ordered_json duration_json(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  return {{"secs", ns / 1'000'000'000}, {"nanos", ns % 1'000'000'000}};
}

ordered_json speed_json(double bytes_per_second) {
  double mbps = bytes_per_second / 1048576.0;
  return {{"mbps", mbps}, {"human_readable", speed_text(mbps)}};
}

ordered_json remaining_time_json(std::chrono::nanoseconds d) {
  ordered_json duration = duration_json(d);
  std::string text = remaining_time_text(duration["secs"].get<uint64_t>());
  return {{"duration", std::move(duration)}, {"human_readable", std::move(text)}};
}

std::string_view display_status(const ordered_json& summary) {
  const ordered_json* stats = nullptr;
  if (summary.is_object()) {
    auto it = summary.find("stats");
    if (it != summary.end() && it->is_object()) stats = &*it;
  }
  if (stats) {
    auto finished = stats->find("finished");
    if (finished != stats->end() && finished->is_boolean() && finished->get<bool>()) return "completed";
    auto state = stats->find("state");
    if (state != stats->end() && state->is_string()) {
      const auto& s = state->get_ref<const std::string&>();
      if (s == "initializing") return "preparing";
      if (s == "paused") return "paused";
      if (s == "live") return "downloading";
    }
  }
  return "error";
}

ordered_json peer_summary(const ordered_json& stats) {
  static const ordered_json::json_pointer kPeerStats("/live/snapshot/peer_stats");
  ordered_json peer_stats = ordered_json::object();
  if (stats.is_object() && stats.contains(kPeerStats)) peer_stats = stats.at(kPeerStats);
  auto count = [&](const char* key) -> uint64_t {
    if (!peer_stats.is_object()) return 0;
    auto it = peer_stats.find(key);
    if (it == peer_stats.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
  };
  return {{"connected", count("live")},
          {"connecting", count("connecting")},
          {"queued", count("queued")},
          {"known", count("seen")}};
}

}  // namespace velmora::engine
