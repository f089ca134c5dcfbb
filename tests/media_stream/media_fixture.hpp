// Real engines for the media tests: the test runtime, our Session on loopback with DHT, LSD, UPnP
// and NAT-PMP off, the loopback seeder of the swarm fixtures (optionally rate-limited, so that a
// download is still running while a test streams), and content made on the spot.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/session/session.hpp"
#include "engine/stream/openings.hpp"
#include "engine/stream/streams.hpp"
#include "keep_for_process.hpp"
#include "media_stream/media_stream.hpp"
#include "runtime.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

namespace media_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using velmora::engine::session::Session;
using velmora::engine::session::TorrentId;

using velmora::test::free_port;
using velmora::test::make_torrent;
using velmora::test::Seeder;
using velmora::test::TorrentFile;

// The media server never stops and its tasks hold the session, whose destructor needs a running
// runtime; so at the end the threads are stopped and the io_context is left to the process exit.
struct Runtime : velmora::test::Runtime {
  Runtime() : velmora::test::Runtime(AtEnd::leave_to_exit) {}
};

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::shared_ptr<Session> make_session(Runtime& rt, const fs::path& root) {
  velmora::engine::session::SessionOptions o;
  o.output_folder = root / "downloads";
  o.session_folder = root / "session";
  o.first_port = free_port();
  o.enable_dht = false;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  o.enable_utp = false;
  o.resume_save_interval = std::chrono::seconds(3600);
  o.on_files_known = velmora::engine::stream::lead_with_media_openings;  // as the product's engine
  auto s = Session::create(rt.executor(), std::move(o));
  if (!s) throw std::runtime_error("session: " + s.error().chain_text());
  return *s;
}

inline TorrentId add_torrent(Runtime& rt, Session& s, const std::string& metainfo,
                             const fs::path& folder, std::vector<std::string> peers = {},
                             bool overwrite = false) {
  velmora::engine::session::AddOptions o;
  o.output_folder = folder;
  o.initial_peers = std::move(peers);
  o.overwrite = overwrite;
  auto r = rt.run(s.add(velmora::engine::session::AddSource::metainfo(metainfo), o));
  if (!r || !r->id) throw std::runtime_error("add: " + (r ? std::string("no id") : r.error().chain_text()));
  return *r->id;
}

// Waits (bounded) until the torrent has every selected byte.
inline bool wait_finished(Runtime& rt, Session& s, TorrentId id, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto st = rt.run(s.stats(id));
    if (st && st->finished) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Splits "http://127.0.0.1:PORT/media/TOKEN" into port and path.
struct BaseUrl {
  uint16_t port = 0;
  std::string path;  // "/media/TOKEN"
  std::string token;
};
inline BaseUrl parse_base(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("bad base url " + url);
  auto slash = url.find('/', prefix.size());
  BaseUrl b;
  b.port = static_cast<uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  b.path = url.substr(slash);
  b.token = url.substr(url.rfind('/') + 1);
  return b;
}

}  // namespace media_test
