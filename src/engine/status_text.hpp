// The adapter's own parts of the torrent records: the human-readable speed and remaining-time
// texts, the duration and speed objects, `display_status` and `peer_summary`.
// Pure functions on values; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::engine {

// "1.50 MiB/s": mebibytes per second with two decimals, rounded to the nearest.
std::string speed_text(double mbps);

// From whole seconds (truncating divisions): "59s", "12m 34s", "2h 3m"; hours are unbounded.
std::string remaining_time_text(uint64_t secs);

// {"secs": whole seconds, "nanos": the rest below 1e9}; negative durations count as zero.
nlohmann::ordered_json duration_json(std::chrono::nanoseconds d);

// {"mbps": bytes per second / 1048576, "human_readable": speed_text}.
nlohmann::ordered_json speed_json(double bytes_per_second);

// {"duration": duration_json, "human_readable": remaining_time_text of its whole seconds}.
nlohmann::ordered_json remaining_time_json(std::chrono::nanoseconds d);

// A torrent summary's status for the list: "completed" when stats.finished is true, else by
// stats.state: "initializing" -> "preparing", "paused" -> "paused", "live" -> "downloading",
// anything else (also a missing or non-text state) -> "error".
std::string_view display_status(const nlohmann::ordered_json& summary);

// {"connected", "connecting", "queued", "known"} from the statistics object's
// /live/snapshot/peer_stats (its live, connecting, queued and seen); 0 for what is missing
// or not a non-negative integer.
nlohmann::ordered_json peer_summary(const nlohmann::ordered_json& stats);

}  // namespace velmora::engine
