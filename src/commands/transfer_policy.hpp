// The seeding goals of the settings as the engine takes them: at start-up and after every save.
#pragma once

#include "engine/records.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::commands {

inline engine::SeedingGoals seeding_goals(const settings::Settings& s) {
  return {.ratio = s.seed_ratio_limit, .minutes = s.seed_time_limit_minutes};
}

}  // namespace velmora::commands
