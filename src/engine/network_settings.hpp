// What the user's settings ask of the peer network: the global rate limits, whether other peers
// may connect to us, the one interface all traffic must use, a SOCKS5 proxy, the encryption
// policy and port mapping. Plain values; the engine applies them at start and whenever they are
// saved.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velmora::engine {

enum class EncryptionPolicy {
  Prefer,   // offered and accepted, plain connections too (libtorrent's default)
  Require,  // encrypted handshake and stream only
  Disable,  // plain connections only
};

struct ProxySettings {
  std::string host;
  uint16_t port = 1080;
  std::string username;  // "": no authentication
  std::string password;  // never logged
  bool peers = true;     // peer connections go through it
  bool trackers = true;  // tracker announces go through it
  bool operator==(const ProxySettings&) const = default;
};

struct NetworkSettings {
  uint64_t download_bytes_per_sec = 0;  // 0: unlimited
  uint64_t upload_bytes_per_sec = 0;    // 0: unlimited
  bool incoming = true;                 // false: nothing listens on the peer port
  // A device name ("wg0"): listening, peers, trackers, DHT and local discovery use it alone, and
  // nothing is sent while it is missing or has no address. "": any interface.
  std::string interface_name;
  std::optional<ProxySettings> proxy;  // SOCKS5; unset: direct connections
  EncryptionPolicy encryption = EncryptionPolicy::Prefer;
  bool port_mapping = false;  // UPnP and NAT-PMP

  // From the settings' KB/s (1 KB = 1,024 bytes, as rates are shown); values too large to count
  // in bytes saturate, which is as good as unlimited.
  static NetworkSettings from_kbps(uint64_t download_kbps, uint64_t upload_kbps, bool incoming) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 1024;
    auto bytes = [](uint64_t kbps) { return kbps > kMax ? std::numeric_limits<uint64_t>::max() : kbps * 1024; };
    NetworkSettings n;
    n.download_bytes_per_sec = bytes(download_kbps);
    n.upload_bytes_per_sec = bytes(upload_kbps);
    n.incoming = incoming;
    return n;
  }
  bool operator==(const NetworkSettings&) const = default;
};

}  // namespace velmora::engine
