// For objects a test cannot destroy at its end: a session that the media server's never-ending
// tasks hold and whose destructor needs a runtime that has stopped. Kept from a global, so that
// leak checkers count it as still in use rather than lost.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace velmora::test {

inline void keep_for_process(std::shared_ptr<void> object) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(object));
}

}  // namespace velmora::test
