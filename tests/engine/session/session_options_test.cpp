// A torrent's own options, a check of its data, and its exports: real libtorrent sessions and
// seeders on 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <libtorrent/torrent_info.hpp>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

using SessionOptionsTest = SessionFixture;

// What libtorrent holds for the torrent, read through the streaming hook's handle.
struct Held {
  int download_limit = 0, upload_limit = 0;
  bool sequential = false;
  lt::download_priority_t first_piece_priority{};
};
Held held(sess::Session& s, sess::TorrentId id) {
  auto loc = s.locate_file(id, 0);
  if (!loc) {
    ADD_FAILURE() << loc.error().engine_text();
    return {};
  }
  const auto& h = loc->handle;
  return {h.download_limit(), h.upload_limit(), bool(h.flags() & lt::torrent_flags::sequential_download),
          h.piece_priority(lt::piece_index_t{0})};
}

TEST_F(SessionOptionsTest, OptionsReachLibtorrentAndSurviveRestartsParkedOrNot) {
  Payload p(dir.path / "seed");
  auto o = test_options(dir.path);
  sess::TorrentId id = 0;
  {
    auto s = open(o);
    ASSERT_TRUE(s);
    AddOptions ao;
    ao.paused = true;
    ao.torrent_options.sequential = true;  // as the settings' default for new torrents gives it
    auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), ao));
    ASSERT_TRUE(a) << a.error().engine_text();
    id = *a->id;
    EXPECT_TRUE(held(*s, id).sequential);
    engine::TorrentOptionsChange c;
    c.download_limit_kbps = 100;
    c.upload_limit_kbps = 50;
    c.first_last_pieces_first = true;
    ASSERT_TRUE(rt.run(s->set_options(id, c)));
    auto h = held(*s, id);
    EXPECT_EQ(h.download_limit, 100 * 1024);
    EXPECT_EQ(h.upload_limit, 50 * 1024);
    EXPECT_TRUE(h.sequential);
    EXPECT_EQ(h.first_piece_priority, lt::top_priority);
    EXPECT_FALSE(rt.run(s->set_options(999, c)));
    s->close();
  }
  const engine::TorrentOptions want{100, 50, true, true};
  EXPECT_EQ(stored(o.session_folder).torrents.at(0).options, want);
  {
    // Paused: parked at start, its options known without loading it, and given to it when loaded.
    auto s = open(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(*rt.run(s->options(id)), want);
    auto h = held(*s, id);
    EXPECT_EQ(h.download_limit, 100 * 1024);
    EXPECT_TRUE(h.sequential);
    EXPECT_EQ(h.first_piece_priority, lt::top_priority);
    // Changed while parked, then resumed: restored live at the next start with the new values.
    ASSERT_TRUE(rt.run(s->resume(id)));
    engine::TorrentOptionsChange c;
    c.download_limit_kbps = 0;
    c.first_last_pieces_first = false;
    ASSERT_TRUE(rt.run(s->set_options(id, c)));
    EXPECT_EQ(held(*s, id).first_piece_priority, lt::default_priority);
    s->close();
  }
  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(*rt.run(s->options(id)), (engine::TorrentOptions{0, 50, true, false}));
  auto h = held(*s, id);
  EXPECT_EQ(h.download_limit, 0);
  EXPECT_EQ(h.upload_limit, 50 * 1024);
  EXPECT_EQ(h.first_piece_priority, lt::default_priority);
}

TEST_F(SessionOptionsTest, VerifyFindsACorruptedByteAndTheDownloadMendsIt) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  AddOptions ao;
  ao.initial_peers = {seeder.endpoint()};
  auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), ao));
  ASSERT_TRUE(a) << a.error().engine_text();
  const auto id = *a->id;
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.finished; }));
  const auto file = o.output_folder / "payload" / "a.bin";
  ASSERT_TRUE(same_file(p.file("a.bin"), file));

  // One byte in the middle of the file changes behind the engine's back.
  {
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 1500000), 1);
    b = char(~b);
    ASSERT_EQ(::pwrite(fd, &b, 1, 1500000), 1);
    ::close(fd);
  }
  ASSERT_TRUE(rt.run(s->verify(id)));
  // The check finds the piece, which is fetched again from the seeder.
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.finished && st.state == TorrentState::Live; }));
  EXPECT_TRUE(same_file(p.file("a.bin"), file));

  // A paused torrent is checked and stays paused.
  ASSERT_TRUE(rt.run(s->pause(id)));
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.state == TorrentState::Paused; }, 10s));
  ASSERT_TRUE(rt.run(s->verify(id)));
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.state == TorrentState::Paused && st.finished; }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rt.run(s->stats(id))->state, TorrentState::Paused);
  auto again = rt.run(s->announce(id));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().engine_text().find("torrent is paused"), std::string::npos);
}

TEST_F(SessionOptionsTest, ExportsLoadElsewhereWithTheSameInfoHash) {
  const std::vector<std::string> trackers = {"http://127.0.0.1:9/announce", "udp://127.0.0.1:9/announce"};
  Payload p(dir.path / "seed", trackers);
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path / "one"));
  ASSERT_TRUE(s);
  AddOptions ao;
  ao.paused = true;
  auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), ao));
  ASSERT_TRUE(a);
  // Added from a file: that very file.
  EXPECT_EQ(*rt.run(s->torrent_file(*a->id)), p.torrent.bytes);
  auto magnet = rt.run(s->magnet_link(*a->id));
  ASSERT_TRUE(magnet);
  EXPECT_NE(magnet->find("xt=urn:btih:" + p.torrent.info_hash), std::string::npos) << *magnet;
  EXPECT_NE(magnet->find("dn=payload"), std::string::npos) << *magnet;
  EXPECT_NE(magnet->find("tr=udp%3a%2f%2f127.0.0.1%3a9%2fannounce"), std::string::npos) << *magnet;

  // Added by that magnet elsewhere: its file holds the same info and the trackers.
  auto other = open(test_options(dir.path / "two"));
  ASSERT_TRUE(other);
  AddOptions mo;
  mo.initial_peers = {seeder.endpoint()};
  auto m = rt.run(other->add(AddSource::magnet(*magnet), mo));
  ASSERT_TRUE(m) << m.error().engine_text();
  auto bytes = rt.run(other->torrent_file(*m->id));
  ASSERT_TRUE(bytes);
  lt::error_code ec;
  lt::torrent_info ti(lt::span<const char>(bytes->data(), long(bytes->size())), ec, lt::from_span);
  ASSERT_FALSE(ec) << ec.message();
  lt::torrent_info original(lt::span<const char>(p.torrent.bytes.data(), long(p.torrent.bytes.size())), ec, lt::from_span);
  EXPECT_EQ(ti.info_hashes(), original.info_hashes());
  std::vector<std::string> urls;
  for (const auto& t : ti.trackers()) urls.push_back(t.url);
  EXPECT_EQ(urls, trackers);
  EXPECT_FALSE(rt.run(other->magnet_link(12345)));
}

TEST_F(SessionOptionsTest, SequentialDownloadFinishesPiecesInOrder) {
  make_content(dir.path / "seed", {{"seq/data.bin", 8 * 1048576}}, 21);
  auto t = make_torrent(dir.path / "seed" / "seq", {}, 64 * 1024);
  Seeder seeder(t, dir.path / "seed", 4 * 1048576);
  EventLog log;
  auto o = test_options(dir.path);
  o.listener = log.listener();
  auto s = open(o);
  ASSERT_TRUE(s);
  AddOptions ao;
  ao.initial_peers = {seeder.endpoint()};
  ao.torrent_options.sequential = true;
  auto a = rt.run(s->add(AddSource::metainfo(t.bytes), ao));
  ASSERT_TRUE(a) << a.error().engine_text();
  ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.finished; }));
  std::vector<int> order;
  for (const auto& e : log.seen())
    if (e.kind == sess::TorrentEvent::Kind::PieceFinished && e.id == *a->id) order.push_back(e.piece);
  ASSERT_EQ(order.size(), 128u);
  // In order, but for the few requests in flight at once that may finish out of turn (in rarest
  // first order from one seeder, most pieces would).
  int behind = 0, highest = -1;
  for (int piece : order) {
    if (piece < highest - 16) ++behind;
    highest = std::max(highest, piece);
  }
  EXPECT_LE(behind, 4);
  EXPECT_LT(order.front(), 16);
  EXPECT_GT(order.back(), 127 - 16);
}

TEST_F(SessionOptionsTest, SeedingGoalStopsAFollowerOnceAndSparesOneThatSeedsForever) {
  // Two torrents seeded in place; a leecher takes both whole.
  Payload one(dir.path / "one");
  make_content(dir.path / "two", {{"other/o.bin", 2 * 1048576}}, 5);
  auto two = make_torrent(dir.path / "two" / "other");
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  auto seed = [&](const std::string& bytes, const stdfs::path& folder) {
    AddOptions ao;
    ao.output_folder = folder;
    ao.overwrite = true;
    auto a = rt.run(s->add(AddSource::metainfo(bytes), ao));
    EXPECT_TRUE(a) << a.error().engine_text();
    return a ? *a->id : 0;
  };
  const auto follows = seed(one.torrent.bytes, one.root);
  const auto forever = seed(two.bytes, dir.path / "two");
  engine::TorrentOptionsChange c;
  c.seed_goal = engine::SeedGoal{engine::SeedGoal::Mode::forever, {}};
  ASSERT_TRUE(rt.run(s->set_options(forever, c)));
  s->set_seeding_goals({.ratio = 0.5, .minutes = std::nullopt});
  for (auto id : {follows, forever}) ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.finished; }));

  lt::session leecher{lt::session_params(loopback_settings())};
  std::vector<lt::torrent_handle> hs;
  for (const std::string* bytes : {&one.torrent.bytes, &two.bytes}) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*bytes, lt::from_span);
    atp.save_path = (dir.path / "leech").string();
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    atp.peers.emplace_back(lt::make_address("127.0.0.1"), s->listen_port());
    hs.push_back(leecher.add_torrent(std::move(atp)));
  }
  ASSERT_TRUE(wait_until([&] { return hs[1].status().is_seeding; }, 60s));

  // The follower stops at its goal within seconds and says so; the other seeds on.
  ASSERT_TRUE(wait_stats(*s, follows, [](auto& st) { return st.state == TorrentState::Paused && st.goal_reached; }, 20s));
  EXPECT_GE(rt.run(s->stats(follows))->uploaded_bytes, rt.run(s->stats(follows))->progress_bytes / 2);
  auto other = rt.run(s->stats(forever));
  EXPECT_EQ(other->state, TorrentState::Live);
  EXPECT_FALSE(other->goal_reached);

  // Resumed by hand it seeds on: the goal is not applied to it again, across a restart too.
  ASSERT_TRUE(rt.run(s->resume(follows)));
  std::this_thread::sleep_for(7s);
  auto resumed = rt.run(s->stats(follows));
  EXPECT_EQ(resumed->state, TorrentState::Live);
  EXPECT_FALSE(resumed->goal_reached);
  EXPECT_TRUE(rt.run(s->options(follows))->seed_goal_reached);
  s->close();
  s.reset();
  auto again = open(o);
  ASSERT_TRUE(again);
  again->set_seeding_goals({.ratio = 0.5, .minutes = std::nullopt});
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(rt.run(again->stats(follows))->state, TorrentState::Live);
}

TEST_F(SessionOptionsTest, QueueRunsOneDownloadAtATimeForceStartAndUserPauseStand) {
  // Three downloads from one slow seeder, with room for one.
  std::vector<TorrentFile> ts;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "q" + std::to_string(i);
    make_content(dir.path / "seed", {{name + "/data.bin", 4 * 1048576}}, 30 + i);
    ts.push_back(make_torrent(dir.path / "seed" / name));
  }
  std::vector<std::unique_ptr<Seeder>> seeders;
  for (auto& t : ts) seeders.push_back(std::make_unique<Seeder>(t, dir.path / "seed", 256 * 1024));
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  s->set_queue_limits({.downloads = 1, .seeds = 0});
  std::vector<sess::TorrentId> ids;
  for (size_t i = 0; i < ts.size(); ++i) {
    AddOptions ao;
    ao.initial_peers = {seeders[i]->endpoint()};
    auto a = rt.run(s->add(AddSource::metainfo(ts[i].bytes), ao));
    ASSERT_TRUE(a) << a.error().engine_text();
    ids.push_back(*a->id);
  }
  auto states = [&] {
    std::vector<TorrentState> out;
    for (auto id : ids) out.push_back(rt.run(s->stats(id))->state);
    return out;
  };
  using enum TorrentState;
  ASSERT_TRUE(wait_until([&] { return states() == std::vector{Live, Queued, Queued}; }, 20s));
  EXPECT_EQ(rt.run(s->stats(ids[1]))->queue_position, 2u);

  // Forced, the last runs beside the first.
  engine::TorrentOptionsChange force;
  force.force_start = true;
  ASSERT_TRUE(rt.run(s->set_options(ids[2], force)));
  ASSERT_TRUE(wait_until([&] { return states() == std::vector{Live, Queued, Live}; }, 20s));

  // The user pauses the first: the next in line takes its slot, and the paused one stays paused.
  ASSERT_TRUE(rt.run(s->pause(ids[0])));
  ASSERT_TRUE(wait_until([&] { return states() == std::vector{Paused, Live, Live}; }, 20s));
  // A queued torrent may be paused too, and resumed into the queue.
  force.force_start = false;
  ASSERT_TRUE(rt.run(s->set_options(ids[2], force)));
  ASSERT_TRUE(wait_until([&] { return states() == std::vector{Paused, Live, Queued}; }, 40s));
  ASSERT_TRUE(rt.run(s->pause(ids[2])));
  ASSERT_TRUE(rt.run(s->resume(ids[2])));
  ASSERT_TRUE(wait_until([&] { return states() == std::vector{Paused, Live, Queued}; }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(states(), (std::vector{Paused, Live, Queued}));

  // Across a restart: the paused one stays paused, the queue holds.
  s->close();
  s.reset();
  auto again = open(o);
  ASSERT_TRUE(again);
  again->set_queue_limits({.downloads = 1, .seeds = 0});
  s = again;
  ASSERT_TRUE(wait_until([&] {
    auto st = states();
    return st[0] == Paused && std::count(st.begin(), st.end(), Live) == 1 && std::count(st.begin(), st.end(), Queued) == 1;
  }, 30s));
}

}  // namespace
}  // namespace velmora::test
