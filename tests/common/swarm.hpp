// Loopback swarm fixtures for integration tests and benchmarks: deterministic content, .torrent
// files made with libtorrent's create_torrent, a seeding lt::session on 127.0.0.1 (DHT, LSD,
// UPnP, NAT-PMP and uTP off), and opentracker on a free loopback port.
// Not thread-safe: use each object from one thread (a Seeder's own session is thread-safe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velmora::test {

struct ContentFile {
  std::string path;  // relative, "/"-separated
  uint64_t size = 0;
};

// Writes each file under `root` with pseudo-random bytes derived from `seed` and its path.
void make_content(const std::filesystem::path& root, const std::vector<ContentFile>& files, uint32_t seed = 1);

struct TorrentFile {
  std::string bytes;     // the .torrent
  std::string info_hash; // 40 hex digits: v1, or the first 20 bytes of the v2 hash without one
  std::string v2_hash;   // 64 hex digits; empty for a v1 torrent
  std::string name;
};

// v1 (BEP 3), hybrid (v1 and v2 info in one, with padding files: libtorrent's default) or v2 only.
enum class TorrentVersion { v1, hybrid, v2 };

// A torrent of `content` (a file, or a folder whose name becomes the torrent's name).
// Aborts the test process on failure (fixtures must not half-work).
TorrentFile make_torrent(const std::filesystem::path& content, const std::vector<std::string>& trackers = {},
                         int piece_size = 256 * 1024, TorrentVersion version = TorrentVersion::v1);

// "magnet:?xt=urn:btih:HASH&dn=NAME&tr=..." for the torrent.
std::string magnet_of(const TorrentFile& t, const std::vector<std::string>& trackers = {});

// Settings for a loopback-only test peer: listen on 127.0.0.1:0, no DHT/LSD/UPnP/NAT-PMP/uTP.
lt::settings_pack loopback_settings();

// Polls `pred` every 20 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A port that was free on 0.0.0.0 (TCP) a moment ago; the kernel chose it.
uint16_t free_port();

// A seeding lt::session on 127.0.0.1 for one torrent whose data lies in `data_folder`, uploading at
// most `upload_rate_limit` bytes per second (0: unlimited). Tests of the engine and of the media
// server use this one seeder.
class Seeder {
 public:
  // Aborts when the data does not check as complete within 60 s. With `allow_utp` the seeder
  // also speaks uTP, as a libtorrent peer with default settings does.
  Seeder(const TorrentFile& t, const std::filesystem::path& data_folder, int upload_rate_limit = 0, bool allow_utp = false);
  ~Seeder();
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  lt::session& session() { return *ses_; }
  lt::torrent_handle handle() const { return h_; }
  // Bytes per second to every peer, loopback ones included; 0 is unlimited.
  void set_upload_limit(int bytes_per_second);

 private:
  std::unique_ptr<lt::session> ses_;
  lt::torrent_handle h_;
  uint16_t port_ = 0;
};

// Debian's opentracker on 127.0.0.1 serving only the given info hashes; stopped by its PID.
class OpenTracker {
 public:
  explicit OpenTracker(const std::vector<std::string>& info_hashes);
  ~OpenTracker();
  uint16_t port() const { return port_; }
  std::string announce_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  // True once the tracker counts a seeder of `info_hash_hex` (asked by a scrape), so that an
  // announce made afterwards is answered with it.
  bool has_seeder(const std::string& info_hash_hex) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
};

// Byte comparison of two files. A piece passes its hash check while its last blocks may still
// wait in the disk thread's queue, so a download can read as finished a moment before its file
// holds every byte: the comparison is retried for up to `settle`.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b,
               std::chrono::milliseconds settle = std::chrono::seconds(5));
bool same_file_now(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::test
