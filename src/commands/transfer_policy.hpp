// What the settings ask of the engine's torrents besides the network: the seeding goals and the
// queue's limits, applied at start-up and after every save.
#pragma once

#include "engine/records.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::commands {

inline engine::SeedingGoals seeding_goals(const settings::Settings& s) {
  return {.ratio = s.seed_ratio_limit, .minutes = s.seed_time_limit_minutes};
}

inline engine::QueueLimits queue_limits(const settings::Settings& s) {
  return {.downloads = s.max_active_downloads, .seeds = s.max_active_seeds};
}

}  // namespace velmora::commands
