// What the user's settings ask of the peer network: the global rate limits and whether other peers
// may connect to us. Plain values; the engine applies them at start and whenever they are saved.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora::engine {

struct NetworkSettings {
  uint64_t download_bytes_per_sec = 0;  // 0: unlimited
  uint64_t upload_bytes_per_sec = 0;    // 0: unlimited
  bool incoming = true;                 // false: nothing listens on the peer port

  // From the settings' KB/s (1 KB = 1,024 bytes, as rates are shown); values too large to count
  // in bytes saturate, which is as good as unlimited.
  static NetworkSettings from_kbps(uint64_t download_kbps, uint64_t upload_kbps, bool incoming) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 1024;
    auto bytes = [](uint64_t kbps) { return kbps > kMax ? std::numeric_limits<uint64_t>::max() : kbps * 1024; };
    return {bytes(download_kbps), bytes(upload_kbps), incoming};
  }
  bool operator==(const NetworkSettings&) const = default;
};

}  // namespace velmora::engine
