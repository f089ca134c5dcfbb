// Integration tests of the session's network behaviour: real libtorrent peers on 127.0.0.1.
// Resuming reconnects at once, local peers are reached over TCP even when they speak uTP.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_info.hpp>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

using SessionNetworkTest = SessionFixture;

// The seeder's view of its connections to us: how many, and how many over uTP.
struct SeederPeers {
  int total = 0, utp = 0;
};
SeederPeers seeder_peers(Seeder& seeder) {
  std::vector<lt::peer_info> v;
  seeder.handle().get_peer_info(v);
  SeederPeers r;
  for (auto& p : v) {
    if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    ++r.total;
    if (p.flags & lt::peer_info::utp_socket) ++r.utp;
  }
  return r;
}

TEST_F(SessionNetworkTest, ResumeReconnectsToKnownSeederAtOnce) {
  make_content(dir.path / "seed", {{"slow/data.bin", 16 * 1048576}}, 11);
  auto t = make_torrent(dir.path / "seed" / "slow", {}, 128 * 1024);
  // Slow, so the download is still running when it is paused and resumed.
  Seeder seeder(t, dir.path / "seed", 512 * 1024);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  AddOptions o;
  o.initial_peers = {seeder.endpoint()};
  auto a = rt.run(s->add(AddSource::metainfo(t.bytes), o));
  ASSERT_TRUE(a) << a.error().engine_text();
  const auto id = *a->id;
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.progress_bytes >= 2 * 128 * 1024; }));
  ASSERT_TRUE(rt.run(s->pause(id)));
  ASSERT_TRUE(wait_until([&] { return seeder_peers(seeder).total == 0; }, 10s)) << "pausing left the connection open";
  const auto before = rt.run(s->stats(id))->progress_bytes;

  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.run(s->resume(id)));
  // libtorrent alone waits a minute before it dials a peer it was just connected to.
  ASSERT_TRUE(wait_stats(*s, id, [&](auto& st) { return st.progress_bytes > before; }, 20s))
      << "no data within 20 s of resuming";
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
  RecordProperty("seconds_from_resume_to_data", std::to_string(secs));
  std::printf("data flowed %.2f s after resume\n", secs);
}

TEST_F(SessionNetworkTest, LocalPeersAreReachedOverTcpWhetherTheySpeakUtpOrNot) {
  for (bool seeder_utp : {true, false}) {
    SCOPED_TRACE(seeder_utp ? "seeder speaks uTP" : "seeder speaks TCP only");
    const auto root = dir.path / (seeder_utp ? "utp" : "tcp");
    make_content(root / "seed", {{"fast/data.bin", 24 * 1048576}}, 12);
    auto t = make_torrent(root / "seed" / "fast", {}, 256 * 1024);
    // Slow enough to look at the connection while it carries data.
    Seeder seeder(t, root / "seed", 2 * 1048576, seeder_utp);
    auto o = test_options(root);
    o.enable_utp = true;  // the product's transport settings
    auto s = open(o);
    ASSERT_TRUE(s);
    AddOptions ao;
    ao.initial_peers = {seeder.endpoint()};
    auto a = rt.run(s->add(AddSource::metainfo(t.bytes), ao));
    ASSERT_TRUE(a) << a.error().engine_text();
    ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.progress_bytes >= 4u * 256 * 1024; }, 30s));
    SeederPeers p;
    ASSERT_TRUE(wait_until(
        [&] {
          p = seeder_peers(seeder);
          return p.total == 1;
        },
        10s));
    EXPECT_EQ(p.utp, 0) << "the local peer is still connected over uTP";
    ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.finished; }, 60s));
    EXPECT_TRUE(same_file(root / "seed" / "fast" / "data.bin", o.output_folder / "fast" / "data.bin"));
    s->close();
  }
}

// Everything the seeder's session reported about its connections: the errors that closed them.
struct SeederLog {
  std::mutex mu;
  std::vector<std::string> closes;  // "op: message" of each closed connection
  int connects = 0;
  void drain(Seeder& seeder) {
    std::vector<lt::alert*> alerts;
    seeder.session().pop_alerts(&alerts);
    std::lock_guard lk(mu);
    for (auto* a : alerts) {
      if (auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a))
        closes.push_back(std::string(lt::operation_name(d->op)) + ": " + d->error.message());
      else if (auto* e = lt::alert_cast<lt::peer_error_alert>(a))
        closes.push_back(std::string(lt::operation_name(e->op)) + ": " + e->error.message());
      else if (lt::alert_cast<lt::peer_connect_alert>(a) || lt::alert_cast<lt::incoming_connection_alert>(a))
        ++connects;
    }
  }
};

TEST_F(SessionNetworkTest, MagnetInspectionRaces) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  lt::settings_pack sp;
  sp.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status |
                                                                          lt::alert_category::connect | lt::alert_category::peer)));
  seeder.session().apply_settings(sp);
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  const std::string magnet = magnet_of(p.torrent);
  const lt::tcp::endpoint us(lt::make_address("127.0.0.1"), s->listen_port());
  SeederLog log;
  auto inspect = [&] {
    AddOptions io;
    io.output_folder = dir.path / "never";
    io.list_only = true;
    io.metadata_timeout = 30s;
    return boost::asio::co_spawn(rt.ctx, s->add(AddSource::magnet(magnet), io), boost::asio::use_future);
  };
  // The seed dials us at once and again whenever it was dropped, while `f` runs.
  auto dial_until = [&](std::future<Result<sess::AddedTorrent>>& f) {
    while (f.wait_for(5ms) != std::future_status::ready) {
      seeder.handle().connect_peer(us);
      log.drain(seeder);
    }
  };

  // Several inspections of the same magnet at once, a seed connecting in during the fetch.
  {
    std::vector<std::future<Result<sess::AddedTorrent>>> runs;
    for (int k = 0; k < 3; ++k) runs.push_back(inspect());
    for (auto& f : runs) {
      dial_until(f);
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().engine_text();
      EXPECT_FALSE(r->id);
      EXPECT_EQ(r->files.size(), 3u);
    }
  }
  EXPECT_TRUE(rt.run(s->list())->empty());

  // The add dialog is closed while its inspection runs, and the user adds the magnet at once:
  // both finish, and exactly the added torrent stays.
  auto abandoned = inspect();
  AddOptions ao;
  ao.output_folder = dir.path / "dl";
  ao.metadata_timeout = 30s;
  auto added = boost::asio::co_spawn(rt.ctx, s->add(AddSource::magnet(magnet), ao), boost::asio::use_future);
  dial_until(abandoned);
  dial_until(added);
  auto a = added.get();
  ASSERT_TRUE(a) << a.error().engine_text();
  ASSERT_TRUE(abandoned.get());
  ASSERT_TRUE(a->id);
  ASSERT_TRUE(wait_until(
      [&] {
        seeder.handle().connect_peer(us);
        auto st = rt.run(s->stats(*a->id));
        return st && st->finished;
      },
      60s));
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].id, *a->id);
  EXPECT_FALSE(stdfs::exists(dir.path / "never"));
  EXPECT_FALSE(stdfs::exists(o.session_folder / "probe"));
  log.drain(seeder);
  for (auto& c : log.closes) std::printf("seed saw: %s\n", c.c_str());
}

// The add dialog closed while its magnet's metadata was being fetched: the inspection ends with
// the cancel and its probe leaves libtorrent, so the same magnet can be inspected again at once.
TEST_F(SessionNetworkTest, CancelledInspectionEndsAndLeavesNothingBehind) {
  Payload p(dir.path / "seed");
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  // A tracker that never answers (nothing listens on port 1): the fetch could only wait.
  const std::string magnet = magnet_of(p.torrent, {"http://127.0.0.1:1/announce"});
  AddOptions io;
  io.output_folder = dir.path / "never";
  io.list_only = true;
  io.metadata_timeout = 10min;
  auto run = [&] { return boost::asio::co_spawn(rt.ctx, s->add(AddSource::magnet(magnet), io), boost::asio::use_future); };

  // Nothing waits yet: a cancel is no error and changes nothing.
  rt.run(s->cancel_inspection(magnet));
  rt.run(s->cancel_inspection("not a magnet"));
  auto waiting = run();
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  rt.run(s->cancel_inspection(magnet));
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::cancelled));
  EXPECT_EQ(r.error().chain_text(), "Inspection was cancelled");
  EXPECT_TRUE(rt.run(s->list())->empty());

  // The probe is gone: a new inspection of the magnet starts afresh and gets its metadata.
  Seeder seeder(p.torrent, p.root);
  const lt::tcp::endpoint us(lt::make_address("127.0.0.1"), s->listen_port());
  io.metadata_timeout = 60s;
  auto again = run();
  while (again.wait_for(20ms) != std::future_status::ready) seeder.handle().connect_peer(us);
  auto second = again.get();
  ASSERT_TRUE(second) << second.error().engine_text();
  EXPECT_EQ(second->files.size(), 3u);
  EXPECT_FALSE(stdfs::exists(dir.path / "never"));
}

// The add dialog's path: the magnet is inspected (its probe stays parked), then added, and the
// added torrent downloads to the end. Watched through list(), as the window's snapshot is.
TEST_F(SessionNetworkTest, InspectedMagnetThenAddedDownloadsToTheEnd) {
  Payload p(dir.path / "seed");
  OpenTracker tracker({p.torrent.info_hash});
  auto t = make_torrent(p.root / "payload", {tracker.announce_url()});
  Seeder seeder(t, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  const std::string magnet = magnet_of(t, {tracker.announce_url()});
  AddOptions io;
  io.list_only = true;
  io.metadata_timeout = 60s;
  auto probe = rt.run(s->add(AddSource::magnet(magnet), io));
  ASSERT_TRUE(probe) << probe.error().engine_text();
  ASSERT_EQ(probe->files.size(), 3u);

  AddOptions ao;
  ao.metadata_timeout = 60s;
  auto a = rt.run(s->add(AddSource::magnet(magnet), ao));
  ASSERT_TRUE(a) << a.error().engine_text();
  ASSERT_TRUE(a->id);
  sess::TorrentSummary last;
  const bool finished = wait_until(
      [&] {
        auto l = rt.run(s->list());
        if (!l || l->size() != 1) return false;
        last = (*l)[0];
        return last.stats.finished;
      },
      60s);
  ASSERT_TRUE(finished) << "listed as " << sess::state_name(last.stats.state) << " with " << last.stats.progress_bytes << " of "
                        << last.stats.total_bytes << " bytes";
  EXPECT_EQ(last.id, *a->id);
  EXPECT_TRUE(same_file(p.root / "payload" / "a.bin", dir.path / "out" / "payload" / "a.bin"));
}

}  // namespace
}  // namespace velmora::test
