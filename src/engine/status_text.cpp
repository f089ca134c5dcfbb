/*
 * Formats a speed and a remaining time as short display text.
 */
#include "engine/status_text.hpp"

#include <cstdio>

namespace velmora::engine {

std::string speed_text(double mbps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f MiB/s", mbps);
  return buf;
}

std::string remaining_time_text(uint64_t s) {
  using std::to_string;
  if (s < 60) return to_string(s) + "s";
  if (s < 3600) return to_string(s / 60) + "m " + to_string(s % 60) + "s";
  // From an hour up the seconds are dropped: 7384 gives 2h, then 184 / 60 = 3m.
  return to_string(s / 3600) + "h " + to_string((s % 3600) / 60) + "m";
}

}  // namespace velmora::engine
