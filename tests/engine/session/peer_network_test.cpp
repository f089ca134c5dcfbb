// The user's network settings acting on real loopback swarms: global rate limits that hold for
// loopback peers and lift without a restart, and incoming connections that can be turned off
// (nothing listens on the peer port) while outgoing downloads go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::NetworkSettings;

constexpr double kLimit = 256 * 1024;  // 256 KB/s, as the settings say it
constexpr uint64_t kSize = 12u << 20;

// One 12 MiB file in 16 KiB pieces, so that verified progress moves in small steps.
struct BigFile {
  stdfs::path root;
  TorrentFile torrent;
  explicit BigFile(const stdfs::path& dir) : root(dir) {
    make_content(dir, {{"big.bin", kSize}}, 7);
    torrent = make_torrent(dir / "big.bin", {}, 16 * 1024);
  }
};

// Whether a TCP connection to 127.0.0.1:port is accepted (false when refused).
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) EXPECT_EQ(err, ECONNREFUSED) << "port " << port;
  return ok;
}

// Bytes per second of `progress` over `window`, from a first reading taken once it moves.
double rate_over(const std::function<uint64_t()>& progress, std::chrono::seconds window) {
  EXPECT_TRUE(wait_until([&] { return progress() > 0; }, 60s)) << "the transfer never started";
  std::this_thread::sleep_for(1s);  // past the first burst
  auto t0 = Clock::now();
  uint64_t b0 = progress();
  std::this_thread::sleep_for(window);
  uint64_t b1 = progress();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(b1 - b0) / secs;
}

// Bytes per second until `done` holds, from now.
double rate_until_done(const std::function<uint64_t()>& progress, const std::function<bool()>& done) {
  auto t0 = Clock::now();
  uint64_t b0 = progress();
  EXPECT_TRUE(wait_until(done, 120s)) << "the transfer did not complete";
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(progress() - b0) / secs;
}

class PeerNetworkTest : public SessionFixture {
 protected:
  uint64_t progress(sess::Session& s, sess::TorrentId id) {
    auto r = rt.run(s.stats(id));
    return r ? r->progress_bytes : 0;
  }
  bool finished(sess::Session& s, sess::TorrentId id) {
    auto r = rt.run(s.stats(id));
    return r && r->finished;
  }
};

TEST_F(PeerNetworkTest, DownloadLimitHoldsForLoopbackPeersAndLiftsWithoutRestart) {
  BigFile content(dir.path / "seed");
  Seeder seeder(content.torrent, content.root);
  auto o = test_options(dir.path);
  o.network.download_bytes_per_sec = uint64_t(kLimit);
  auto s = open(o);
  ASSERT_TRUE(s);
  sess::AddOptions add;
  add.output_folder = dir.path / "dl";
  add.initial_peers = {seeder.endpoint()};
  auto added = rt.run(s->add(sess::AddSource::metainfo(content.torrent.bytes), add));
  ASSERT_TRUE(added && added->id) << (added ? "" : added.error().engine_text());
  const auto id = *added->id;

  double limited = rate_over([&] { return progress(*s, id); }, 6s);
  RecordProperty("limited_download_bytes_per_sec", int(limited));
  EXPECT_NEAR(limited, kLimit, kLimit * 0.25);
  ASSERT_FALSE(finished(*s, id));

  ASSERT_TRUE(s->apply_network({}));  // 0: unlimited, at once
  double lifted = rate_until_done([&] { return progress(*s, id); }, [&] { return finished(*s, id); });
  RecordProperty("lifted_download_bytes_per_sec", int(lifted));
  EXPECT_GT(lifted, 4 * kLimit);
  EXPECT_TRUE(same_file(content.root / "big.bin", dir.path / "dl" / "big.bin"));
}

TEST_F(PeerNetworkTest, UploadLimitHoldsForLoopbackPeersAndLiftsWithoutRestart) {
  BigFile content(dir.path / "seed");
  auto o = test_options(dir.path);
  o.network.upload_bytes_per_sec = uint64_t(kLimit);
  auto s = open(o);
  ASSERT_TRUE(s);
  sess::AddOptions add;
  add.output_folder = content.root;
  add.overwrite = true;  // our session seeds the data in place
  auto added = rt.run(s->add(sess::AddSource::metainfo(content.torrent.bytes), add));
  ASSERT_TRUE(added && added->id) << (added ? "" : added.error().engine_text());
  ASSERT_TRUE(wait_until([&] { return finished(*s, *added->id); }, 60s));

  // An unthrottled leecher that connects to us.
  lt::session leecher{lt::session_params(loopback_settings())};
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(content.torrent.bytes, lt::from_span);
  atp.save_path = (dir.path / "leech").string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.peers.emplace_back(lt::make_address("127.0.0.1"), s->listen_port());
  auto h = leecher.add_torrent(std::move(atp));
  auto received = [&] { return uint64_t(h.status().total_wanted_done); };

  double limited = rate_over(received, 6s);
  RecordProperty("limited_upload_bytes_per_sec", int(limited));
  EXPECT_NEAR(limited, kLimit, kLimit * 0.25);
  ASSERT_FALSE(h.status().is_seeding);

  ASSERT_TRUE(s->apply_network({}));
  double lifted = rate_until_done(received, [&] { return h.status().is_seeding; });
  RecordProperty("lifted_upload_bytes_per_sec", int(lifted));
  EXPECT_GT(lifted, 4 * kLimit);
}

TEST_F(PeerNetworkTest, IncomingOffRefusesThePeerPortWhileOutgoingDownloadsComplete) {
  BigFile content(dir.path / "seed");
  Seeder seeder(content.torrent, content.root);
  auto o = test_options(dir.path);
  o.network.incoming = false;
  const uint16_t port = o.first_port;
  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listen_port(), port);
  EXPECT_FALSE(accepts(port));

  sess::AddOptions add;
  add.output_folder = dir.path / "dl";
  add.initial_peers = {seeder.endpoint()};
  auto added = rt.run(s->add(sess::AddSource::metainfo(content.torrent.bytes), add));
  ASSERT_TRUE(added && added->id) << (added ? "" : added.error().engine_text());
  EXPECT_TRUE(wait_until([&] { return finished(*s, *added->id); }, 90s));
  EXPECT_TRUE(same_file(content.root / "big.bin", dir.path / "dl" / "big.bin"));
  EXPECT_FALSE(accepts(port));

  // On again: the peer port listens at once; off again: refused at once.
  ASSERT_TRUE(s->apply_network({.incoming = true}));
  EXPECT_EQ(s->listen_port(), port);
  EXPECT_TRUE(accepts(port));
  ASSERT_TRUE(s->apply_network({.incoming = false}));
  EXPECT_FALSE(accepts(port));
}

TEST_F(PeerNetworkTest, IncomingOnWithTheWholeRangeTakenFailsAndStaysOff) {
  auto o = test_options(dir.path);
  o.network.incoming = false;
  auto s = open(o);
  ASSERT_TRUE(s);
  // Another program takes every port of the range meanwhile.
  std::vector<int> held;
  for (uint32_t p = o.first_port; p < std::min<uint32_t>(o.first_port + 20u, 65535u); ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) held.push_back(fd);
    else ::close(fd);
  }
  if (held.size() != std::min<size_t>(20, 65535 - o.first_port)) GTEST_SKIP() << "ports of the range are in use elsewhere";
  auto on = s->apply_network({.incoming = true});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().chain_text(), "error listening on TCP: no free TCP ports in range " + std::to_string(o.first_port) +
                                         ".." + std::to_string(o.first_port + 20));
  for (int fd : held) ::close(fd);
  EXPECT_FALSE(accepts(o.first_port));
}

}  // namespace
}  // namespace velmora::test
