// Shared helpers of the session tests: the test runtime, the loopback swarm fixtures,
// loopback-only session options and the content the tests share.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session/session.hpp"
#include "engine/session/store.hpp"
#include "runtime.hpp"
#include "support/fs.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

extern "C" char** environ;

namespace velmora::test {

namespace sess = velmora::engine::session;

// The names every session test uses.
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using sess::AddOptions;
using sess::AddSource;
using sess::TorrentState;

// payload/a.bin 3 MiB + 100, payload/b.bin 1 MiB + 123, payload/sub/c.txt 5000: in 256 KiB pieces
// a.bin's last piece also holds the start of b.bin.
inline const std::vector<ContentFile> kPayloadFiles = {
    {"payload/a.bin", 3 * 1048576 + 100}, {"payload/b.bin", 1048576 + 123}, {"payload/sub/c.txt", 5000}};

// Files made under a folder (kPayloadFiles unless others are given) and the metainfo of its
// "payload" folder, in 256 KiB pieces, announcing to `trackers`.
struct Payload {
  std::filesystem::path root;  // folder holding "payload"
  TorrentFile torrent;
  explicit Payload(const std::filesystem::path& dir, const std::vector<std::string>& trackers = {},
                   const std::vector<ContentFile>& files = kPayloadFiles)
      : root(dir) {
    make_content(dir, files);
    torrent = make_torrent(dir / "payload", trackers);
  }
  std::filesystem::path file(const std::string& rel) const { return root / "payload" / rel; }
};

// A file's bytes, or "<missing>" when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  auto r = velmora::fs::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Loopback-only options: DHT on without bootstrap nodes, LSD and uTP off.
inline sess::SessionOptions test_options(const std::filesystem::path& root) {
  sess::SessionOptions o;
  o.output_folder = root / "out";
  o.session_folder = root / "session";
  o.first_port = free_port();
  if (o.first_port > 65000) o.first_port = 40000;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  o.enable_utp = false;
  return o;
}

// A session on the runtime's executor; a failure fails the test and gives null.
inline std::shared_ptr<sess::Session> open_session(Runtime& rt, sess::SessionOptions o) {
  auto s = sess::Session::create(rt.executor(), std::move(o));
  if (!s) {
    ADD_FAILURE() << s.error().engine_text();
    return nullptr;
  }
  return *s;
}

// A test's folder and runtime, with the session calls most session tests make.
class SessionFixture : public ::testing::Test {
 protected:
  TestDir dir;
  Runtime rt;

  std::shared_ptr<sess::Session> open(sess::SessionOptions o) { return open_session(rt, std::move(o)); }

  // Polls the torrent's stats until `pred` holds (false after `limit`).
  bool wait_stats(sess::Session& s, sess::TorrentId id, const std::function<bool(const sess::TorrentStats&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until(
        [&] {
          auto r = rt.run(s.stats(id));
          return r && pred(*r);
        },
        limit);
  }
};

// What the session folder's store holds right now (read through a connection of its own, which
// is fine while a session, also in another process, writes to it). Fails the test on error.
inline sess::StoredSession stored(const std::filesystem::path& session_folder) {
  auto store = sess::Store::open(session_folder);
  if (!store) {
    ADD_FAILURE() << store.error().engine_text();
    return {};
  }
  auto all = (*store)->load();
  if (!all) {
    ADD_FAILURE() << all.error().engine_text();
    return {};
  }
  return std::move(*all);
}

// A child process started with spawn_reading_output(): `pid` is -1 when it did not start.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output, to read line by line
};

// Starts the program `args[0]` with `args`, its standard output on a pipe.
inline Child spawn_reading_output(std::vector<std::string> args) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return {};
  }
  return {pid, ::fdopen(out_pipe[0], "r")};
}

// Records what a session's listener is told, from the pump thread.
struct EventLog {
  sess::EventListener listener() {
    return [this](const sess::TorrentEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<sess::TorrentEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }

 private:
  std::mutex mu;
  std::vector<sess::TorrentEvent> events;
};

}  // namespace velmora::test
