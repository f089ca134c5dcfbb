// The session store under real sessions: SIGKILL in the middle of bursts of adds and removals
// with thousands of torrents, migration from the session.json of earlier versions, and damaged
// databases.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "generated_torrent.hpp"
#include "session_harness.hpp"
#include "support/fs.hpp"

namespace {

using namespace velmora::test;


// Two files, smaller than the other session tests' payload.
const std::vector<ContentFile> kSmallPayload = {{"payload/a.bin", 1048576 + 100}, {"payload/b.bin", 5000}};

// A store_child run that is killed with SIGKILL once `kill_after` changes were acknowledged.
// Returns every id it acknowledged, including lines still in the pipe after the kill.
struct ChildRun {
  std::vector<uint64_t> acked;
  uint64_t listed = 0;
  bool finished = false;  // the child got through before the kill
};

ChildRun run_child(const sess::SessionOptions& o, std::vector<std::string> mode, size_t kill_after) {
  std::vector<std::string> args = {VELMORA_STORE_CHILD, o.session_folder.string(), o.output_folder.string(),
                                   std::to_string(o.first_port)};
  args.insert(args.end(), mode.begin(), mode.end());
  const Child child = spawn_reading_output(std::move(args));
  ChildRun run;
  if (child.pid == -1) {
    ADD_FAILURE() << "the child did not start";
    return run;
  }
  FILE* from = child.out;
  char line[256];
  bool killed = false;
  while (std::fgets(line, sizeof line, from)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "ack %llu", &v) == 1) run.acked.push_back(v);
    else if (std::sscanf(line, "listed %llu", &v) == 1) run.listed = v;
    else if (std::string(line) == "done\n") run.finished = true;
    if (!killed && run.acked.size() >= kill_after) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
  }
  std::fclose(from);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!killed) ADD_FAILURE() << "the child ended before the kill, status " << status;
  return run;
}

class StoreTest : public SessionFixture {
 protected:
  sess::SessionOptions options() {
    auto o = test_options(dir.path);
    o.enable_dht = false;
    return o;
  }

  // The listing once the torrents restored in the background are all there (it stops growing).
  std::map<sess::TorrentId, sess::TorrentSummary> settled_list(sess::Session& s) {
    std::map<sess::TorrentId, sess::TorrentSummary> by_id;
    size_t last = SIZE_MAX;
    int same = 0;
    wait_until(
        [&] {
          auto l = rt.run(s.list());
          if (!l) return false;
          same = l->size() == last ? same + 1 : 0;
          last = l->size();
          by_id.clear();
          for (auto& t : *l) by_id[t.id] = t;
          return same >= 25;  // unchanged for half a second
        },
        120s);
    return by_id;
  }
};

TEST_F(StoreTest, SigkillDuringBurstsOfAddsAndRemovalsLosesNothingAcknowledged) {
  auto o = options();
  constexpr size_t kTorrents = 3000;

  // Adds: generated torrent i gets id i + 1 in a new store; even ones are added paused.
  auto adds = run_child(o, {"add", "0", std::to_string(kTorrents)}, 2000);
  ASSERT_GE(adds.acked.size(), 2000u);
  for (size_t k = 0; k < adds.acked.size(); ++k) ASSERT_EQ(adds.acked[k], k + 1);
  {
    auto s = open(o);
    ASSERT_TRUE(s);
    auto by_id = settled_list(*s);
    // Everything acknowledged is there; at most the add in flight at the kill besides.
    EXPECT_GE(by_id.size(), adds.acked.size());
    EXPECT_LE(by_id.size(), adds.acked.size() + 1);
    for (auto id : adds.acked) {
      auto it = by_id.find(id);
      ASSERT_NE(it, by_id.end()) << "acknowledged add " << id << " lost";
      EXPECT_EQ(it->second.name, "gen-" + std::to_string(id - 1));
    }
    // Nothing half-written: every stored torrent is one of the generated ones, whole.
    for (auto& [id, t] : by_id) EXPECT_EQ(t.name, "gen-" + std::to_string(id - 1)) << id;
    auto paused = [&](sess::TorrentId id) {
      auto st = rt.run(s->stats(id));
      return st && st->state == TorrentState::Paused;
    };
    for (sess::TorrentId id : {sess::TorrentId(1), sess::TorrentId(2), sess::TorrentId(adds.acked.size())})
      ASSERT_TRUE(wait_until([&] { return paused(id) == ((id - 1) % 2 == 0); }, 30s)) << id;
  }

  // Removals: forget everything one by one, killed half way.
  auto before = stored(o.session_folder);
  auto removals = run_child(o, {"remove"}, before.torrents.size() / 2);
  ASSERT_EQ(removals.listed, before.torrents.size());
  std::set<uint64_t> removed(removals.acked.begin(), removals.acked.end());
  {
    auto s = open(o);
    ASSERT_TRUE(s);
    auto by_id = settled_list(*s);
    size_t kept = before.torrents.size() - removed.size();
    EXPECT_LE(by_id.size(), kept);
    EXPECT_GE(by_id.size() + 1, kept);  // the removal in flight may or may not have happened
    for (auto id : removed) EXPECT_FALSE(by_id.contains(id)) << "acknowledged removal of " << id << " undone";
    size_t missing = 0;
    for (auto& t : before.torrents)
      if (!removed.contains(t.id) && !by_id.contains(t.id)) ++missing;
    EXPECT_LE(missing, 1u);

    // Ids are never handed out again.
    auto a = rt.run(s->add(AddSource::metainfo(generated_torrent(kTorrents + 7)), AddOptions{}));
    ASSERT_TRUE(a) << a.error().engine_text();
    EXPECT_GE(*a->id, before.next_id);
  }
}

// Changes made together are committed together (group commit); each is still acknowledged only
// once its transaction has committed.
TEST_F(StoreTest, SigkillDuringConcurrentChangesLosesNothingAcknowledged) {
  auto o = options();
  constexpr uint64_t kTorrents = 2000;
  constexpr int kThreads = 8;
  stdfs::create_directories(o.session_folder);
  {
    auto store = sess::Store::open(o.session_folder);
    ASSERT_TRUE(store) << store.error().engine_text();
    for (uint64_t id = 1; id <= kTorrents; ++id) {
      sess::StoredTorrent t;
      t.id = id;
      t.info_hash = std::string(40, 'a');
      t.metainfo = generated_torrent(id);
      t.output_folder = o.output_folder.string();
      ASSERT_TRUE((*store)->insert(t));
    }
  }
  // Killed in the middle of the second round: pauses and resumes of each torrent alternate.
  auto run = run_child(o, {"store-pause", std::to_string(kThreads)}, kTorrents * 3 / 2);
  ASSERT_GE(run.acked.size(), kTorrents * 3 / 2);
  std::map<uint64_t, size_t> acks;
  for (auto id : run.acked) ++acks[id];
  auto after = stored(o.session_folder);
  ASSERT_EQ(after.torrents.size(), kTorrents);
  size_t in_flight = 0;
  for (auto& t : after.torrents) {
    EXPECT_EQ(t.metainfo, generated_torrent(t.id)) << t.id;  // nothing else touched
    const bool acked_paused = acks[t.id] % 2 == 1;
    // The last acknowledged change is there, or the next one, unacknowledged at the kill (at
    // most one per thread).
    if (t.paused != acked_paused) ++in_flight;
  }
  EXPECT_LE(in_flight, size_t(kThreads));
}

TEST_F(StoreTest, SessionJsonOfEarlierVersionsIsMigratedWithIdsNamesAndProgress) {
  Payload p(dir.path / "seed", {}, kSmallPayload);
  auto o = options();
  sess::TorrentId done_id = 0, paused_id = 0;
  {
    Seeder seeder(p.torrent, p.root);
    auto s = open(o);
    ASSERT_TRUE(s);
    // A forgotten first torrent, so that ids and next_id are not simply 1, 2, 3.
    auto gone = rt.run(s->add(AddSource::metainfo(generated_torrent(1)), AddOptions{}));
    ASSERT_TRUE(gone);
    ASSERT_TRUE(rt.run(s->forget(*gone->id)));
    AddOptions a;
    a.output_folder = dir.path / "dl";
    a.initial_peers = {seeder.endpoint()};
    auto done = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), a));
    ASSERT_TRUE(done) << done.error().engine_text();
    done_id = *done->id;
    auto paused = rt.run(s->add(AddSource::metainfo(generated_torrent(2)), AddOptions{.paused = true}));
    ASSERT_TRUE(paused);
    paused_id = *paused->id;
    ASSERT_TRUE(wait_until([&] { auto st = rt.run(s->stats(done_id)); return st && st->finished; }, 60s));
  }
  // The same torrents in the layout of earlier versions: session.json and resume/ID.fastresume.
  auto legacy = stored(o.session_folder);
  ASSERT_EQ(legacy.torrents.size(), 2u);
  const auto old_folder = dir.path / "legacy";
  stdfs::create_directories(old_folder / "resume");
  ASSERT_TRUE(velmora::fs::atomic_replace(old_folder / "session.json", sess::encode_store(legacy)));
  for (auto& t : legacy.torrents) {
    ASSERT_FALSE(t.resume.empty()) << t.id;
    ASSERT_TRUE(velmora::fs::atomic_replace(old_folder / "resume" / (std::to_string(t.id) + ".fastresume"), t.resume));
  }

  EventLog log;
  o.session_folder = old_folder;
  o.listener = log.listener();
  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(stdfs::exists(old_folder / "session.json")) << "removed once the new store is complete";
  EXPECT_FALSE(stdfs::exists(old_folder / "resume"));
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  std::map<sess::TorrentId, sess::TorrentSummary> by_id;
  for (auto& t : *l) by_id[t.id] = t;
  ASSERT_TRUE(by_id.contains(done_id));
  ASSERT_TRUE(by_id.contains(paused_id));
  EXPECT_EQ(by_id[done_id].name, "payload");
  EXPECT_EQ(by_id[done_id].info_hash, p.torrent.info_hash);
  EXPECT_EQ(by_id[done_id].output_folder, (dir.path / "dl").string());
  EXPECT_EQ(by_id[paused_id].name, "gen-2");
  sess::TorrentStats st;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = rt.run(s->stats(done_id));
        if (r) st = *r;
        return r && r->state != TorrentState::Initializing;
      },
      30s));
  EXPECT_TRUE(st.finished);
  EXPECT_EQ(st.progress_bytes, st.total_bytes);
  EXPECT_GT(st.total_bytes, 0u);
  ASSERT_TRUE(wait_until([&] { auto r = rt.run(s->stats(paused_id)); return r && r->state == TorrentState::Paused; }, 30s));
  {
    for (auto& e : log.seen()) EXPECT_NE(e.kind, sess::TorrentEvent::Kind::CheckingFiles) << "migrated pieces were checked again";
  }
  auto next = rt.run(s->add(AddSource::metainfo(generated_torrent(3)), AddOptions{}));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next->id, legacy.next_id);
}

TEST_F(StoreTest, DamagedDatabaseFailsCreationAndIsLeftAlone) {
  auto o = options();
  stdfs::create_directories(o.session_folder);
  const std::string garbage(8192, 'x');
  { std::ofstream(sess::Store::db_path(o.session_folder), std::ios::binary) << garbage; }
  auto r = sess::Session::create(rt.executor(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error opening session store");
  EXPECT_NE(r.error().chain_text().find("error deserializing session database"), std::string::npos) << r.error().chain_text();
  auto text = velmora::fs::read_file(sess::Store::db_path(o.session_folder));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, garbage) << "nothing repairs it";
}

}  // namespace
