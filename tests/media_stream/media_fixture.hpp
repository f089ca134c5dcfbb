// Real engines for the media tests: a runtime of two threads, our Session on loopback with DHT,
// LSD, UPnP and NAT-PMP off, a plain libtorrent seeder on 127.0.0.1 (optionally rate-limited, so
// that a download is still running while a test streams), and content made on the spot.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/session/session.hpp"
#include "keep_for_process.hpp"
#include "media_stream/media_stream.hpp"
#include "test_dir.hpp"

namespace media_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using velmora::engine::session::Session;
using velmora::engine::session::TorrentId;

// A runtime like the product's: one io_context run by two threads. The media server never stops
// and its tasks hold the session, whose destructor needs a running runtime; so at the end the
// threads are stopped and the io_context is left to the process exit instead of destroyed.
struct Runtime {
  asio::io_context& ioc = *new asio::io_context();
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
};

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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

// Metainfo bytes for the file or folder `content`.
inline std::string make_torrent(const fs::path& content, int piece_size) {
  lt::file_storage files;
  lt::add_files(files, content.string());
  lt::create_torrent t(files, piece_size);
  lt::set_piece_hashes(t, content.parent_path().string());
  std::string out;
  lt::bencode(std::back_inserter(out), t.generate());
  return out;
}

// A libtorrent session seeding one torrent on 127.0.0.1 over TCP.
struct Seeder {
  std::unique_ptr<lt::session> ses;
  lt::torrent_handle handle;
  uint16_t port = 0;

  Seeder(const std::string& metainfo, const fs::path& save_path, int upload_limit_bytes) {
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    sp.set_bool(lt::settings_pack::enable_dht, false);
    sp.set_bool(lt::settings_pack::enable_lsd, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    sp.set_int(lt::settings_pack::upload_rate_limit, upload_limit_bytes);
    sp.set_int(lt::settings_pack::alert_mask, 0);
    ses = std::make_unique<lt::session>(lt::session_params(sp));
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())),
                                                lt::from_span);
    atp.save_path = save_path.string();
    atp.flags = lt::torrent_flags::seed_mode;
    handle = ses->add_torrent(atp);
    for (int i = 0; i < 500 && (port = ses->listen_port()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void set_upload_limit(int bytes) {
    lt::settings_pack sp;
    sp.set_int(lt::settings_pack::upload_rate_limit, bytes);
    ses->apply_settings(sp);
  }
};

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
  auto s = Session::create(rt.ioc.get_executor(), std::move(o));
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
