// The human-readable texts of the torrent records' figures, as the interface shows them beside
// the numbers. Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::engine {

// "1.50 MiB/s": mebibytes per second with two decimals, rounded to the nearest.
std::string speed_text(double mbps);

// From whole seconds (truncating divisions): "59s", "12m 34s", "2h 3m"; hours are unbounded.
std::string remaining_time_text(uint64_t secs);

}  // namespace velmora::engine
