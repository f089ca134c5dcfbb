// Paused torrents parked out of libtorrent at start: listed exactly as loaded paused ones, and
// woken with their fast-resume data by whatever needs them. Real sessions on 127.0.0.1.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <libtorrent/hex.hpp>

#include "wire/records.hpp"
#include "session_harness.hpp"


namespace velmora::test {
namespace {

// What the window's list shows of each torrent, by id.
std::map<sess::TorrentId, std::string> rows(const std::vector<sess::TorrentSummary>& list) {
  std::map<sess::TorrentId, std::string> out;
  for (const auto& t : list) out[t.id] = wire::summary_json(t).dump();
  return out;
}

class ParkingTest : public SessionFixture {
 protected:
  // Content and metainfo of a payload of its own (distinct bytes: a distinct info hash).
  TorrentFile content(const std::string& name, uint32_t seed) {
    make_content(dir.path / name, kPayloadFiles, seed);
    return make_torrent(dir.path / name / "payload");
  }

  std::map<sess::TorrentId, std::string> listing(sess::Session& s) {
    auto l = rt.run(s.list());
    EXPECT_TRUE(l) << l.error().engine_text();
    return l ? rows(*l) : std::map<sess::TorrentId, std::string>{};
  }

  // Adds (paused when nothing should be fetched) and waits until the wanted state is reached,
  // then pauses it; returns the id.
  sess::TorrentId add_paused(sess::Session& s, const TorrentFile& t, const stdfs::path& out, const Seeder* seeder,
                             std::optional<std::vector<uint64_t>> only = std::nullopt) {
    AddOptions o;
    o.output_folder = out;
    o.only_files = only;
    o.paused = seeder == nullptr;
    if (seeder) o.initial_peers = {seeder->endpoint()};
    auto a = rt.run(s.add(AddSource::metainfo(t.bytes), o));
    EXPECT_TRUE(a) << a.error().engine_text();
    if (!a) return 0;
    if (seeder) {
      EXPECT_TRUE(wait_stats(s, *a->id, [](auto& st) { return st.finished; }));
      EXPECT_TRUE(rt.run(s.pause(*a->id)));
    }
    EXPECT_TRUE(wait_stats(s, *a->id, [](auto& st) { return st.state == TorrentState::Paused && !st.file_progress.empty(); }));
    return *a->id;
  }
};

// Paused with nothing fetched, with part of a selection, complete, and complete with its files
// deleted while the app was closed: listed at start as libtorrent lists them once loaded.
TEST_F(ParkingTest, ParkedTorrentListsExactlyAsLoadedPaused) {
  auto opts = test_options(dir.path);
  auto t_none = content("none", 11), t_part = content("part", 12), t_full = content("full", 13), t_gone = content("gone", 14);
  std::map<sess::TorrentId, std::string> before;
  sess::TorrentId none = 0, part = 0, full = 0, gone = 0;
  {
    Seeder s_part(t_part, dir.path / "part"), s_full(t_full, dir.path / "full"), s_gone(t_gone, dir.path / "gone");
    auto s = open(opts);
    ASSERT_TRUE(s);
    none = add_paused(*s, t_none, dir.path / "dl-none", nullptr);
    // Only a.bin: its last piece also holds the start of b.bin, which shows in b.bin's progress.
    part = add_paused(*s, t_part, dir.path / "dl-part", &s_part, std::vector<uint64_t>{0});
    full = add_paused(*s, t_full, dir.path / "dl-full", &s_full);
    gone = add_paused(*s, t_gone, dir.path / "dl-gone", &s_gone);
    before = listing(*s);
  }
  stdfs::remove_all(dir.path / "dl-gone" / "payload");

  auto s = open(opts);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->loaded_count(), 0u) << "paused torrents were loaded at start";
  auto parked = listing(*s);
  ASSERT_EQ(parked.size(), 4u);
  for (auto id : {none, part, full}) EXPECT_EQ(parked[id], before[id]) << "torrent " << id;
  EXPECT_NE(parked[gone], before[gone]);
  EXPECT_NE(parked[part].find("\"state\":\"paused\""), std::string::npos) << parked[part];

  // Woken, libtorrent's own record is the same.
  for (auto id : {none, part, full, gone}) ASSERT_TRUE(rt.run(s->details(id))) << id;
  EXPECT_EQ(s->loaded_count(), 4u);
  auto woken = listing(*s);
  for (auto id : {none, part, full, gone}) EXPECT_EQ(woken[id], parked[id]) << "torrent " << id;
}

// Resume of a parked torrent: a complete one seeds without a data check, an empty one downloads.
TEST_F(ParkingTest, ResumeOfParkedTorrentUsesFastResume) {
  auto opts = test_options(dir.path);
  auto t_full = content("full", 21), t_none = content("none", 22);
  Seeder s_full(t_full, dir.path / "full"), s_none(t_none, dir.path / "none");
  sess::TorrentId full = 0, none = 0;
  {
    auto s = open(opts);
    ASSERT_TRUE(s);
    full = add_paused(*s, t_full, dir.path / "dl", &s_full);
    none = add_paused(*s, t_none, dir.path / "dl2", nullptr);
  }
  EventLog log;
  opts.listener = log.listener();
  auto s = open(opts);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->loaded_count(), 0u);

  ASSERT_TRUE(rt.run(s->resume(full)));
  ASSERT_TRUE(wait_stats(*s, full, [](auto& st) { return st.state == TorrentState::Live; }));
  EXPECT_TRUE(rt.run(s->stats(full))->finished);
  EXPECT_EQ(s->loaded_count(), 1u);

  // No peer is stored for a torrent that never ran: the seeder dials in once it is live.
  ASSERT_TRUE(rt.run(s->resume(none)));
  ASSERT_TRUE(wait_stats(*s, none, [](auto& st) { return st.state == TorrentState::Live; }));
  lt::sha1_hash ih;
  ASSERT_TRUE(lt::aux::from_hex(t_none.info_hash, ih.data()));
  s_none.session().find_torrent(ih).connect_peer(lt::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s->listen_port()));
  ASSERT_TRUE(wait_stats(*s, none, [](auto& st) { return st.finished; }));
  EXPECT_TRUE(same_file(dir.path / "none" / "payload" / "a.bin", dir.path / "dl2" / "payload" / "a.bin"));

  for (auto& e : log.seen()) EXPECT_NE(e.kind, sess::TorrentEvent::Kind::CheckingFiles) << "torrent " << e.id << " was checked again";
}

// Everything else that reaches a parked torrent answers as for a loaded paused one.
TEST_F(ParkingTest, OperationsOnParkedTorrents) {
  auto opts = test_options(dir.path);
  auto t1 = content("one", 31), t2 = content("two", 32), t3 = content("three", 33);
  sess::TorrentId id1 = 0, id2 = 0, id3 = 0;
  {
    Seeder s1(t1, dir.path / "one"), s2(t2, dir.path / "two");
    auto s = open(opts);
    ASSERT_TRUE(s);
    id1 = add_paused(*s, t1, dir.path / "dl1", &s1);
    id2 = add_paused(*s, t2, dir.path / "dl2" / "deep", &s2);
    id3 = add_paused(*s, t3, dir.path / "dl3", nullptr, std::vector<uint64_t>{2});
  }
  auto s = open(opts);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->loaded_count(), 0u);
  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().engine_text(); };

  // Without waking: pause, statistics, peers, trackers.
  EXPECT_EQ(text(rt.run(s->pause(id1))), "error pausing torrent\n\nCaused by:\n    torrent is already paused");
  auto st = rt.run(s->stats(id1));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, TorrentState::Paused);
  EXPECT_TRUE(st->finished);
  auto peers = rt.run(s->peers(id1));
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().engine_text(), "torrent is not live");
  auto trackers = rt.run(s->trackers(id1));
  ASSERT_TRUE(trackers);
  EXPECT_TRUE(trackers->empty());
  EXPECT_EQ(s->loaded_count(), 0u);

  // The same info hash again: the parked torrent's record, nothing added.
  auto again = rt.run(s->add(AddSource::metainfo(t1.bytes), AddOptions{.output_folder = dir.path / "elsewhere"}));
  ASSERT_TRUE(again) << again.error().engine_text();
  EXPECT_EQ(again->id, id1);
  EXPECT_EQ(again->output_folder, (dir.path / "dl1").string());
  EXPECT_EQ(again->files.size(), 3u);
  EXPECT_FALSE(stdfs::exists(dir.path / "elsewhere"));
  auto inspected = rt.run(s->add(AddSource::metainfo(t1.bytes), AddOptions{.list_only = true}));
  ASSERT_TRUE(inspected) << inspected.error().engine_text();
  EXPECT_EQ(inspected->info_hash, t1.info_hash);
  EXPECT_EQ(rt.run(s->list())->size(), 3u);

  // A stream selecting one more file, then details: the selection is the stored one plus it.
  ASSERT_TRUE(s->include_file(id3, 1));
  auto d3 = rt.run(s->details(id3));
  ASSERT_TRUE(d3);
  ASSERT_EQ(d3->files.size(), 3u);
  EXPECT_FALSE(d3->files[0].included);
  EXPECT_TRUE(d3->files[1].included);
  EXPECT_TRUE(d3->files[2].included);
  for (auto& t : stored(opts.session_folder).torrents)
    if (t.id == id3) EXPECT_EQ(t.only_files, (std::vector<uint64_t>{1, 2}));
  auto loc = s->locate_file(id2, 0);
  ASSERT_TRUE(loc) << loc.error().engine_text();
  EXPECT_EQ(loc->path, dir.path / "dl2" / "deep" / "payload" / "a.bin");
  EXPECT_EQ(s->locate_file(999, 0).error().engine_text(), "torrent 999 not found");

  // Removal with files deletes them (and the folders it made); forget keeps them.
  ASSERT_TRUE(rt.run(s->forget(id1)));
  EXPECT_TRUE(same_file(dir.path / "one" / "payload" / "a.bin", dir.path / "dl1" / "payload" / "a.bin"));
  auto del = rt.run(s->delete_with_files(id2));
  ASSERT_TRUE(del) << del.error().engine_text();
  EXPECT_FALSE(stdfs::exists(dir.path / "dl2" / "deep"));
  auto left = stored(opts.session_folder);
  ASSERT_EQ(left.torrents.size(), 1u);
  EXPECT_EQ(left.torrents[0].id, id3);
}

// A session killed while torrents are parked, and one closed cleanly, leave their stored resume
// data as it was; after the restart they are listed as before.
TEST_F(ParkingTest, ParkedTorrentsSurviveSigkillAndCloseUntouched) {
  auto opts = test_options(dir.path);
  auto t1 = content("one", 41), t2 = content("two", 42);
  std::map<sess::TorrentId, std::string> before;
  {
    Seeder s1(t1, dir.path / "one");
    auto s = open(opts);
    ASSERT_TRUE(s);
    add_paused(*s, t1, dir.path / "dl1", &s1);
    add_paused(*s, t2, dir.path / "dl2", nullptr);
    before = listing(*s);
  }
  auto resume_of = [&] {
    std::map<uint64_t, std::string> out;
    for (auto& t : stored(opts.session_folder).torrents) out[t.id] = t.resume;
    return out;
  };
  const auto saved = resume_of();
  ASSERT_EQ(saved.size(), 2u);
  for (auto& [id, r] : saved) ASSERT_FALSE(r.empty()) << id;

  // The child process opens the session (the torrents parked) and reports its list until killed.
  const Child child = spawn_reading_output({VELMORA_SESSION_CHILD, opts.session_folder.string(), opts.output_folder.string(),
                                           std::to_string(opts.first_port), (dir.path / "unused.torrent").string()});
  ASSERT_NE(child.pid, -1);
  char line[256];
  int lines = 0;
  while (lines < 15 && std::fgets(line, sizeof line, child.out)) ++lines;  // 1.5 s of its resume-save interval of 1 s
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.out);
  ASSERT_EQ(lines, 15) << "the child ended early";
  EXPECT_EQ(resume_of(), saved);

  {
    auto s = open(opts);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->loaded_count(), 0u);
    EXPECT_EQ(listing(*s), before);
  }
  EXPECT_EQ(resume_of(), saved) << "a clean close wrote over parked torrents' resume data";
}

}  // namespace
}  // namespace velmora::test
