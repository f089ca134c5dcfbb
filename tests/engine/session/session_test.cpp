// Integration tests of the session layer: real libtorrent sessions swarming on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session_harness.hpp"
#include "support/fs.hpp"


namespace velmora::test {
namespace {

// Matches on the exact stored name, folder included, such as "payload/a.bin". A miss records a
// non-fatal failure and returns 0, which is also a real index, so the calling test carries on with
// file 0 after the failure is logged.
uint64_t index_of(const std::vector<sess::FileEntry>& files, const std::string& name) {
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].name == name) return i;
  ADD_FAILURE() << "no file " << name;
  return 0;
}

class SessionTest : public SessionFixture {
 protected:
  // Runs the query to completion on rt, so the test thread blocks for the answer. A failed query
  // is recorded but does not stop the test; the caller then compares against default-constructed
  // stats. The streamed r.error() is evaluated only when the check fails, so it is not touched on
  // success.
  sess::TorrentStats stats(sess::Session& s, sess::TorrentId id) {
    auto r = rt.run(s.stats(id));
    EXPECT_TRUE(r) << r.error().engine_text();
    return r ? *r : sess::TorrentStats{};
  }
};

TEST_F(SessionTest, DownloadFromSeederCompletesAndVerifies) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  AddOptions o;
  o.output_folder = dir.path / "dl";
  o.initial_peers = {seeder.endpoint()};
  auto added = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_TRUE(added) << added.error().engine_text();
  // Fatal on purpose: the id is dereferenced from here on, and an add can succeed without one, as
  // a list-only add does.
  ASSERT_TRUE(added->id);
  EXPECT_EQ(added->info_hash, p.torrent.info_hash);
  EXPECT_EQ(added->name, "payload");
  EXPECT_EQ(added->files.size(), 3u);
  // A metainfo add needs no metadata lookup among peers, so this field stays empty even though a
  // peer was given. The magnet probe further down is the case that fills it.
  EXPECT_FALSE(added->seen_peers);

  ASSERT_TRUE(wait_stats(*s, *added->id, [](auto& st) { return st.finished; }));
  auto st = stats(*s, *added->id);
  EXPECT_EQ(st.progress_bytes, st.total_bytes);
  // Adds up to 3145828 + 1048699 + 5000 = 4199527 bytes. With no selection given, the total covers
  // the whole payload.
  EXPECT_EQ(st.total_bytes, 3u * 1048576 + 100 + 1048576 + 123 + 5000);
  // Counters alone could be right while data landed in the wrong place, so the content is compared
  // too. Files land under the output folder inside a folder named after the torrent.
  for (auto rel : {"a.bin", "b.bin", "sub/c.txt"})
    EXPECT_TRUE(same_file(p.file(rel), dir.path / "dl" / "payload" / rel)) << rel;

  auto listed = rt.run(s->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *added->id);
  EXPECT_TRUE((*listed)[0].stats.finished);
  EXPECT_EQ((*listed)[0].stats.file_progress.size(), 3u);
}

TEST_F(SessionTest, LiveStatisticsPeersAndTrackers) {
  // A tracker nobody answers on (loopback, refused) is still listed.
  const std::string dead_tracker = "http://127.0.0.1:" + std::to_string(free_port()) + "/announce";
  make_content(dir.path / "seed", {{"slow/data.bin", 8 * 1048576}}, 5);
  // 8 MiB in 128 KiB pieces makes 64 pieces. Together with the slowed seeder this leaves a window
  // in which the torrent is live and partly done, which the checks below depend on.
  auto t = make_torrent(dir.path / "seed" / "slow", {dead_tracker}, 128 * 1024);
  Seeder seeder(t, dir.path / "seed", 1024 * 1024);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  AddOptions o;
  o.initial_peers = {seeder.endpoint()};
  auto a = rt.run(s->add(AddSource::metainfo(t.bytes), o));
  ASSERT_TRUE(a) << a.error().engine_text();
  const auto id = *a->id;
  // Two checked pieces and a non-zero speed are required before sampling, because the average
  // piece time and the remaining time asserted below need finished pieces and a current rate to
  // exist.
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) {
    return st.live && st.live->snapshot.downloaded_and_checked_pieces >= 2 && st.live->download_bytes_per_sec > 0;
  }));
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  // A reference into the list result, so l has to stay alive and unmodified while st is used.
  const auto& st = (*l)[0].stats;
  ASSERT_EQ(st.state, TorrentState::Live);
  ASSERT_TRUE(st.live);
  // These checks hold only mid-download: were the seeder fast enough to finish before list() ran,
  // finished and the strict progress bound would both fail.
  EXPECT_FALSE(st.finished);
  EXPECT_EQ(st.total_bytes, 8u * 1048576);
  EXPECT_GT(st.progress_bytes, 0u);
  EXPECT_LT(st.progress_bytes, st.total_bytes);
  EXPECT_EQ(st.live->snapshot.peer_stats.live, 1u);
  EXPECT_GE(st.live->snapshot.peer_stats.seen, 1u);
  EXPECT_GT(st.live->snapshot.fetched_bytes, 0u);
  // Exact because 8 MiB is a whole multiple of the piece size, so there is no short last piece.
  // Two checked pieces, for example, must be reported as 262144 bytes.
  EXPECT_EQ(st.live->snapshot.downloaded_and_checked_bytes, st.live->snapshot.downloaded_and_checked_pieces * 128 * 1024);
  EXPECT_TRUE(st.live->average_piece_download_time);
  EXPECT_TRUE(st.live->time_remaining);

  auto peers = rt.run(s->peers(id));
  ASSERT_TRUE(peers) << peers.error().engine_text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].address, seeder.endpoint());
  EXPECT_EQ((*peers)[0].state, "live");
  EXPECT_GT((*peers)[0].counters.fetched_bytes, 0u);
  auto tr = rt.run(s->trackers(id));
  ASSERT_TRUE(tr);
  // The tracker is reported because the torrent names it, whether or not it ever replied.
  EXPECT_EQ(*tr, std::vector<std::string>{dead_tracker});

  // Paused: no live object, no peers, trackers still there.
  ASSERT_TRUE(rt.run(s->pause(id)));
  auto ps = stats(*s, id);
  EXPECT_EQ(ps.state, TorrentState::Paused);
  EXPECT_FALSE(ps.live);
  EXPECT_FALSE(ps.file_progress.empty());
  // Asking a paused torrent for peers is an error, not an empty list, so callers have to handle
  // the failed result. The tracker query just below still succeeds.
  auto none = rt.run(s->peers(id));
  EXPECT_FALSE(none);
  EXPECT_EQ(rt.run(s->trackers(id))->size(), 1u);
}

TEST_F(SessionTest, SelectionDownloadsOnlyChosenFiles) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  // Selections are made by file index, so a list-only add is used first to learn where each name
  // sits in this torrent instead of assuming an order.
  auto probe = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), AddOptions{.list_only = true}));
  ASSERT_TRUE(probe);
  uint64_t a = index_of(probe->files, "payload/a.bin");
  uint64_t c = index_of(probe->files, "payload/sub/c.txt");
  AddOptions o;
  o.output_folder = dir.path / "dl";
  o.only_files = std::vector<uint64_t>{a};
  o.initial_peers = {seeder.endpoint()};
  auto added = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_TRUE(added) << added.error().engine_text();
  // The add result lists the unselected files as well, flagged as not included, so indexes keep
  // their meaning across the whole torrent.
  for (size_t i = 0; i < added->files.size(); ++i) EXPECT_EQ(added->files[i].included, i == a) << i;

  ASSERT_TRUE(wait_stats(*s, *added->id, [](auto& st) { return st.finished; }));
  auto st = stats(*s, *added->id);
  // Both total and finished are relative to the selection: 3145828 bytes for a.bin alone, not the
  // 4199527 of the whole payload.
  EXPECT_EQ(st.total_bytes, 3u * 1048576 + 100);
  EXPECT_EQ(st.progress_bytes, st.total_bytes);
  // file_progress keeps a slot for an unselected file, indexed by its number in the torrent; that
  // slot stays at zero.
  EXPECT_EQ(st.file_progress[c], 0u);
  EXPECT_TRUE(same_file(p.file("a.bin"), dir.path / "dl" / "payload" / "a.bin"));
  EXPECT_FALSE(stdfs::exists(dir.path / "dl" / "payload" / "b.bin"));
  EXPECT_FALSE(stdfs::exists(dir.path / "dl" / "payload" / "sub" / "c.txt"));

  // The details query has to report the same selection as the add result did, since it is a
  // separate way to read the same state.
  auto d = rt.run(s->details(*added->id));
  ASSERT_TRUE(d);
  for (size_t i = 0; i < d->files.size(); ++i) EXPECT_EQ(d->files[i].included, i == a) << i;
}

TEST_F(SessionTest, MagnetListOnlyResolvesThroughTrackerAndLeavesNoTrace) {
  Payload pre(dir.path / "tmp");  // only to learn the info hash before the tracker starts
  // The tracker needs the info hash before it starts, and the torrent needs the tracker's URL,
  // which is known only afterwards. Building the payload twice breaks the circle: the announce URL
  // lies outside the info dictionary, so identical content gives the same hash both times.
  OpenTracker tracker({pre.torrent.info_hash});
  Payload p(dir.path / "seed", {tracker.announce_url()});
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  const std::string magnet = magnet_of(p.torrent, {tracker.announce_url()});
  // What the store holds, resume data aside (libtorrent saves that when it likes).
  auto db_rows = [&] {
    // Flattens the store into one comparable string, such as "4|3 <hash> <folder> 1 900 0" for
    // next id 4 and one paused torrent with id 3, 900 bytes of metainfo and file 0 selected.
    // Including next_id means that even an id used up and then discarded shows as a difference.
    auto all = stored(dir.path / "session");
    std::string out = std::to_string(all.next_id);
    for (auto& t : all.torrents) {
      out += "|" + std::to_string(t.id) + " " + t.info_hash + " " + t.output_folder + " " + std::to_string(t.paused) +
             " " + std::to_string(t.metainfo.size());
      if (t.only_files)
        for (auto i : *t.only_files) out += " " + std::to_string(i);
    }
    return out;
  };
  // Taken after the session has opened, so whatever opening writes is already in the baseline and
  // later differences come from the adds.
  const std::string db_before = db_rows();

  AddOptions o;
  o.output_folder = dir.path / "never";
  o.list_only = true;
  // Bounds the wait for metadata, since a magnet carries no file list and the probe must fetch it
  // from a peer.
  o.metadata_timeout = 60s;
  auto r = rt.run(s->add(AddSource::magnet(magnet), o));
  ASSERT_TRUE(r) << r.error().engine_text();
  // A list-only result carries no id because nothing was added; callers must not dereference it.
  EXPECT_FALSE(r->id);
  EXPECT_EQ(r->info_hash, p.torrent.info_hash);
  EXPECT_EQ(r->name, "payload");
  ASSERT_EQ(r->files.size(), 3u);
  // Collected into a set so the check does not depend on the order in which the files are
  // reported.
  std::set<std::string> names;
  for (auto& f : r->files) {
    names.insert(f.name);
    EXPECT_TRUE(f.included);
  }
  EXPECT_EQ(names, (std::set<std::string>{"payload/a.bin", "payload/b.bin", "payload/sub/c.txt"}));
  EXPECT_EQ(r->files[index_of(r->files, "payload/sub/c.txt")].components,
            (std::vector<std::string>{"payload", "sub", "c.txt"}));
  // The magnet names no peer, only the tracker, so finding the seeder's address here shows that
  // the announce worked and that the probe hands back the peers it met.
  ASSERT_TRUE(r->seen_peers);
  EXPECT_TRUE(std::count(r->seen_peers->begin(), r->seen_peers->end(), seeder.endpoint())) << "seeder not seen";

  EXPECT_FALSE(stdfs::exists(dir.path / "never"));
  // Any working folder by this name must be gone once the probe has returned, as must the output
  // folder it was given.
  EXPECT_FALSE(stdfs::exists(dir.path / "session" / "probe"));
  EXPECT_EQ(db_rows(), db_before);
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());

  // A real add of the magnet refuses, once the metadata is known, to touch an existing file.
  stdfs::create_directories(dir.path / "clash" / "payload");
  { std::ofstream(dir.path / "clash" / "payload" / "a.bin") << "keep me"; }
  AddOptions clash;
  clash.output_folder = dir.path / "clash";
  auto refused = rt.run(s->add(AddSource::magnet(magnet), clash));
  // The clash cannot be seen when the magnet is handed in, because its file names are still
  // unknown. The refusal therefore comes after the metadata fetch, and must still leave the disk
  // and the store, next id included, as they were.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error adding torrent");
  EXPECT_NE(refused.error().chain_text().find("payload/a.bin"), std::string::npos) << refused.error().chain_text();
  EXPECT_EQ(read_all(dir.path / "clash" / "payload" / "a.bin"), "keep me");
  EXPECT_FALSE(stdfs::exists(dir.path / "clash" / "payload" / "b.bin"));
  EXPECT_EQ(db_rows(), db_before);
  EXPECT_TRUE(rt.run(s->list())->empty());

  // Same info hash already present: the probe answers from it and leaves it untouched.
  AddOptions real;
  real.output_folder = dir.path / "held";
  real.paused = true;
  // Paused and limited to file 0, so that a probe which resumed the torrent or reset its selection
  // to everything would be noticed below.
  real.only_files = std::vector<uint64_t>{0};
  auto held = rt.run(s->add(AddSource::magnet(magnet), real));
  ASSERT_TRUE(held) << held.error().engine_text();
  // A new baseline is needed, because the real add has legitimately changed the rows and the next
  // id.
  const std::string db_held = db_rows();
  auto again = rt.run(s->add(AddSource::magnet(magnet), o));
  ASSERT_TRUE(again) << again.error().engine_text();
  // Even with the torrent held under a known id, a list-only add returns none, so its result has
  // the same form in both situations.
  EXPECT_FALSE(again->id);
  EXPECT_EQ(again->files.size(), 3u);
  EXPECT_EQ(db_rows(), db_held);
  EXPECT_FALSE(stdfs::exists(dir.path / "never"));
  l = rt.run(s->list());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].id, *held->id);
  EXPECT_EQ((*l)[0].stats.state, TorrentState::Paused);
  auto d = rt.run(s->details(*held->id));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->files[0].included);
  EXPECT_FALSE(d->files[1].included);
}

TEST_F(SessionTest, AddErrors) {
  auto o = test_options(dir.path);
  // With DHT on, the last case would have a way to look for peers. Turning it off leaves that
  // well-formed magnet with no tracker, no DHT and no initial peer, which must be reported at once
  // instead of waiting for metadata.
  o.enable_dht = false;
  auto s = open(o);
  ASSERT_TRUE(s);
  // Pairs an input with the full error text, cause chain included. The two metainfo cases differ
  // in depth: the first is not bencoding at all, while the second is valid bencoding whose info
  // dictionary holds nothing but a name.
  struct Case {
    AddSource source;
    std::string text;
  } cases[] = {
      {AddSource::metainfo("not bencoded"), "error adding torrent\n\nCaused by:\n    error decoding torrent"},
      {AddSource::metainfo("d4:infod4:name1:xee"), "error adding torrent\n\nCaused by:\n    error decoding torrent"},
      {AddSource::magnet("https://example.invalid/?xt=urn:btih:0000000000000000000000000000000000000000"),
       "error adding torrent\n\nCaused by:\n    provided path is not a valid magnet URL"},
      {AddSource::magnet("magnet:?dn=nothing"), "error adding torrent\n\nCaused by:\n    magnet link didn't contain a BTv1 infohash"},
      {AddSource::magnet("magnet:?xt=urn:btih:zz"), "error adding torrent\n\nCaused by:\n    magnet link didn't contain a BTv1 infohash"},
      {AddSource::magnet("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"),
       "error adding torrent\n\nCaused by:\n    no known way to resolve peers (no DHT, no trackers, no initial_peers)"},
  };
  for (auto& c : cases) {
    auto r = rt.run(s->add(c.source, AddOptions{}));
    ASSERT_FALSE(r) << c.source.data;
    EXPECT_EQ(r.error().engine_text(), c.text) << c.source.data;
  }
  // None of the rejected adds may leave an entry behind, so the check comes once, after the whole
  // table.
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

TEST_F(SessionTest, RefusesToOverwriteExistingFileAndDuplicateReturnsExisting) {
  Payload p(dir.path / "seed");
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  const auto out = dir.path / "dl";
  stdfs::create_directories(out / "payload");
  { std::ofstream(out / "payload" / "b.bin") << "mine"; }
  AddOptions o;
  o.output_folder = out;
  auto r = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error adding torrent");
  // Exactly one cause is expected, and it must hold the full path of the clashing file so that the
  // user can find it.
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_NE(r.error().causes[0].find((out / "payload" / "b.bin").string()), std::string::npos) << r.error().causes[0];
  EXPECT_EQ(read_all(out / "payload" / "b.bin"), "mine");
  EXPECT_TRUE(rt.run(s->list())->empty());

  // Not selecting that file is fine, and it stays untouched.
  auto probe = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), AddOptions{.list_only = true}));
  // Same options and same output folder as the refused add; the selection is the one difference,
  // which shows that the overwrite check looks at selected files only.
  o.only_files = std::vector<uint64_t>{index_of(probe->files, "payload/a.bin")};
  auto first = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_TRUE(first) << first.error().engine_text();
  // Differs from the first add in both folder and selection. The existing torrent wins on both
  // counts: the call succeeds, returns the first id, folder and flags, and does not create the new
  // folder.
  AddOptions other;
  other.output_folder = dir.path / "elsewhere";
  auto second = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), other));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->output_folder, out.string());
  EXPECT_EQ(second->files[0].included, first->files[0].included);
  EXPECT_EQ(second->files[1].included, first->files[1].included);
  EXPECT_FALSE(stdfs::exists(dir.path / "elsewhere"));
  EXPECT_EQ(read_all(out / "payload" / "b.bin"), "mine");
}

TEST_F(SessionTest, ControlSemanticsAndMessages) {
  Payload p(dir.path / "seed");
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  AddOptions o;
  o.output_folder = dir.path / "dl";
  auto added = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_TRUE(added) << added.error().engine_text();
  const auto id = *added->id;
  // The step table starts from a live torrent, and its "resume live" entry would get a different
  // answer while the torrent was still initializing.
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.state == TorrentState::Live; }));

  // Folds success and failure into one string, so each step can be compared in the same way, with
  // "ok" standing for success.
  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().engine_text(); };
  // One entry of an ordered script, not an independent case: each operation acts on the state left
  // by the one before. The callable delays the work until its turn in the loop. An empty "after"
  // skips the state check, which is needed where the id is unknown or already forgotten, because
  // stats() would then record a failure of its own.
  struct Step {
    const char* what;
    std::function<Status()> op;
    std::string expect;
    std::optional<TorrentState> after;
  } steps[] = {
      {"pause unknown", [&] { return rt.run(s->pause(999)); }, "torrent 999 not found", {}},
      {"resume unknown", [&] { return rt.run(s->resume(999)); }, "torrent 999 not found", {}},
      {"forget unknown", [&] { return rt.run(s->forget(999)); }, "error forgetting torrent\n\nCaused by:\n    no such torrent in db", {}},
      {"delete unknown", [&] { return rt.run(s->delete_with_files(999)); },
       "error deleting torrent with files\n\nCaused by:\n    no such torrent in db", {}},
      {"resume live", [&] { return rt.run(s->resume(id)); }, "error unpausing torrent\n\nCaused by:\n    torrent is already live",
       TorrentState::Live},
      {"pause live", [&] { return rt.run(s->pause(id)); }, "ok", TorrentState::Paused},
      {"pause paused", [&] { return rt.run(s->pause(id)); }, "error pausing torrent\n\nCaused by:\n    torrent is already paused",
       TorrentState::Paused},
      {"resume paused", [&] { return rt.run(s->resume(id)); }, "ok", TorrentState::Live},
      {"forget", [&] { return rt.run(s->forget(id)); }, "ok", {}},
      {"forget again", [&] { return rt.run(s->forget(id)); }, "error forgetting torrent\n\nCaused by:\n    no such torrent in db", {}},
      {"pause forgotten", [&] { return rt.run(s->pause(id)); }, "torrent " + std::to_string(id) + " not found", {}},
  };
  for (auto& st : steps) {
    EXPECT_EQ(text(st.op()), st.expect) << st.what;
    if (st.after) {
      EXPECT_EQ(stats(*s, id).state, *st.after) << st.what;
    }
  }
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  // The list shows the running session; this reads the store itself, where a leftover row would
  // bring the torrent back at the next start.
  for (auto& t : stored(dir.path / "session").torrents) EXPECT_NE(t.info_hash, p.torrent.info_hash);
}

TEST_F(SessionTest, ForgetKeepsFilesDeleteRemovesFilesAndEmptyFolders) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  // Uses EXPECT with an explicit return because ASSERT macros expand to a plain return, which does
  // not compile in a lambda that returns a value. A failed add yields 0.
  auto add_and_finish = [&](const stdfs::path& out) -> sess::TorrentId {
    AddOptions o;
    o.output_folder = out;
    o.initial_peers = {seeder.endpoint()};
    auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
    EXPECT_TRUE(a) << a.error().engine_text();
    if (!a) return 0;
    EXPECT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.finished; }));
    return *a->id;
  };
  auto id = add_and_finish(dir.path / "keep");
  ASSERT_TRUE(rt.run(s->forget(id)));
  EXPECT_TRUE(same_file(p.file("a.bin"), dir.path / "keep" / "payload" / "a.bin"));
  EXPECT_TRUE(stdfs::exists(dir.path / "keep" / "payload" / "sub" / "c.txt"));

  auto id2 = add_and_finish(dir.path / "gone" / "deep");
  // The same torrent is added again after being forgotten, and it must get a fresh id instead of
  // its old one.
  ASSERT_NE(id2, id);
  auto r = rt.run(s->delete_with_files(id2));
  ASSERT_TRUE(r) << r.error().engine_text();
  // Our folders went with the files, up to and including the output folder we created.
  EXPECT_FALSE(stdfs::exists(dir.path / "gone" / "deep"));
  // Removal stops at the output folder: "deep" goes, but its parent stays although it is now
  // empty.
  EXPECT_TRUE(stdfs::exists(dir.path / "gone"));
  EXPECT_TRUE(rt.run(s->list())->empty());
}

TEST_F(SessionTest, ErrorStateCannotPauseAndResumeRechecks) {
  Payload p(dir.path / "seed");
  Seeder seeder(p.torrent, p.root);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  // A folder where a file must go makes writing it fail.
  stdfs::create_directories(dir.path / "dl" / "payload" / "a.bin");
  AddOptions o;
  o.output_folder = dir.path / "dl";
  // Needed because the path of a.bin is already occupied. The add has to get past the check for
  // existing files so that the failure happens later, when the data is written.
  o.overwrite = true;
  o.initial_peers = {seeder.endpoint()};
  auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
  ASSERT_TRUE(a) << a.error().engine_text();
  // The error appears only once data arrives from the seeder and is written, so it has to be
  // waited for; the add itself succeeds.
  ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.state == TorrentState::Error; }));
  auto st = stats(*s, *a->id);
  ASSERT_TRUE(st.error);
  EXPECT_FALSE(st.error->empty());
  EXPECT_FALSE(st.live);
  auto r = rt.run(s->pause(*a->id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().engine_text(), "error pausing torrent\n\nCaused by:\n    can't pause torrent in error state");

  // Repaired on disk, a resume starts over with a data check and completes.
  stdfs::remove(dir.path / "dl" / "payload" / "a.bin");
  // Resume is the way out of the error state, while pause is refused there. The blocking folder
  // has to be removed first, or the same write would fail again.
  ASSERT_TRUE(rt.run(s->resume(*a->id)));
  ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.finished; }));
  EXPECT_TRUE(same_file(p.file("a.bin"), dir.path / "dl" / "payload" / "a.bin"));
}

TEST_F(SessionTest, RestartRestoresIdsFoldersSelectionAndPausedState) {
  Payload p1(dir.path / "seed1");
  make_content(dir.path / "seed2", {{"other/x.bin", 300000}, {"other/y.bin", 1000}}, 7);
  auto t2 = make_torrent(dir.path / "seed2" / "other");
  auto opts = test_options(dir.path);
  // Declared outside the block so the ids survive it. The block ends the first session before the
  // second one opens the same folder.
  sess::TorrentId id1 = 0, id2 = 0, forgotten = 0;
  {
    auto s = open(opts);
    ASSERT_TRUE(s);
    AddOptions o1;
    o1.output_folder = dir.path / "one";
    o1.paused = true;
    auto a1 = rt.run(s->add(AddSource::metainfo(p1.torrent.bytes), o1));
    ASSERT_TRUE(a1) << a1.error().engine_text();
    AddOptions o2;
    o2.output_folder = dir.path / "two";
    // Selects the second file, so a restored selection can be told apart both from "everything"
    // and from a default of the first file.
    o2.only_files = std::vector<uint64_t>{1};
    auto a2 = rt.run(s->add(AddSource::metainfo(t2.bytes), o2));
    ASSERT_TRUE(a2) << a2.error().engine_text();
    id1 = *a1->id;
    id2 = *a2->id;
    ASSERT_NE(id1, id2);
    // A forgotten torrent's id is not handed out again, also after a restart.
    make_content(dir.path / "seed3", {{"third/z.bin", 1000}}, 9);
    auto a3 = rt.run(s->add(AddSource::metainfo(make_torrent(dir.path / "seed3" / "third").bytes),
                            AddOptions{.output_folder = dir.path / "three"}));
    ASSERT_TRUE(a3);
    // Remembered to check the id counter later. If the three adds got 1, 2 and 3, the next id
    // after the restart must be at least 4, although 1 and 2 are the ones still stored.
    forgotten = *a3->id;
    ASSERT_TRUE(rt.run(s->forget(forgotten)));
  }
  auto s = open(opts);
  ASSERT_TRUE(s);
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  // Keyed by id, so the checks do not rely on the order in which the restored torrents are listed.
  std::map<sess::TorrentId, sess::TorrentSummary> by_id;
  for (auto& t : *l) by_id[t.id] = t;
  ASSERT_EQ(by_id.size(), 2u);
  ASSERT_TRUE(by_id.contains(id1));
  ASSERT_TRUE(by_id.contains(id2));
  EXPECT_EQ(by_id[id1].output_folder, (dir.path / "one").string());
  EXPECT_EQ(by_id[id1].info_hash, p1.torrent.info_hash);
  EXPECT_EQ(by_id[id2].output_folder, (dir.path / "two").string());
  // Restored torrents pass through Initializing first, so their final state can be compared only
  // after they have left it.
  ASSERT_TRUE(wait_stats(*s, id1, [](auto& st) { return st.state != TorrentState::Initializing; }));
  EXPECT_EQ(stats(*s, id1).state, TorrentState::Paused);
  ASSERT_TRUE(wait_stats(*s, id2, [](auto& st) { return st.state != TorrentState::Initializing; }));
  EXPECT_EQ(stats(*s, id2).state, TorrentState::Live);
  auto d2 = rt.run(s->details(id2));
  ASSERT_TRUE(d2);
  ASSERT_EQ(d2->files.size(), 2u);
  EXPECT_FALSE(d2->files[0].included);
  EXPECT_TRUE(d2->files[1].included);
  // New ids continue after the old ones.
  auto a3 = rt.run(s->add(AddSource::metainfo(make_torrent(dir.path / "seed3" / "third").bytes),
                          AddOptions{.output_folder = dir.path / "three"}));
  ASSERT_TRUE(a3);
  EXPECT_GT(*a3->id, forgotten);
}

// Hybrid and v2 torrents added from magnets (their stored metainfo is the bare info dictionary)
// come back after a restart finished, with their hashes and listed files, without a recheck;
// a paused one is parked and listed the same way.
TEST_F(SessionTest, V2AndHybridTorrentsSurviveRestart) {
  // Sizes add up to 95000 bytes, the total expected of each torrent after the restart.
  const std::vector<ContentFile> files = {{"pack/a.bin", 70000}, {"pack/b.bin", 20000}, {"pack/c.bin", 5000}};
  // Keeps what must outlive the first session: the torrent and its source folder for comparison,
  // the pause flag for the expected state, and the id, filled in once the add succeeds.
  struct Made {
    TorrentFile torrent;
    stdfs::path root;
    bool paused;
    sess::TorrentId id = 0;
  };
  std::vector<Made> made;
  uint32_t seed = 3;
  for (auto [version, paused] : {std::pair{TorrentVersion::hybrid, false}, std::pair{TorrentVersion::v2, false},
                                 std::pair{TorrentVersion::v2, true}}) {
    const auto root = dir.path / ("seed" + std::to_string(seed));
    // Each round uses its own seed, so the two v2 torrents have different content and hence
    // different info hashes. With equal hashes the second would count as a duplicate of the first.
    // The increment comes after the folder name is built, so both use the same number.
    make_content(root, files, seed++);
    made.push_back({make_torrent(root / "pack", {}, 16384, version), root, paused});
  }
  auto opts = test_options(dir.path);
  {
    auto s = open(opts);
    ASSERT_TRUE(s);
    for (auto& m : made) {
      // Lives for one round of the loop, which is enough because the torrent is finished before
      // the round ends. After the restart no seeder is left, so the finished state has to come
      // from what was saved.
      Seeder seeder(m.torrent, m.root);
      AddOptions o;
      o.output_folder = dir.path / "dl" / m.torrent.info_hash;
      // In a btmh link the hash is a multihash, and 1220 is its prefix for a 32-byte SHA-256
      // digest. The x.pe parameter names the seeder directly, so no tracker is needed to fetch the
      // metadata.
      auto added = rt.run(s->add(AddSource::magnet("magnet:?xt=urn:btmh:1220" + m.torrent.v2_hash + "&x.pe=" +
                                                   seeder.endpoint()), o));
      ASSERT_TRUE(added) << added.error().engine_text();
      m.id = *added->id;
      EXPECT_EQ(added->info_hash, m.torrent.info_hash);
      // Has to come before the pause: a torrent paused earlier would be restored incomplete and
      // fail the finished check below.
      ASSERT_TRUE(wait_stats(*s, m.id, [](auto& st) { return st.finished; }));
      if (m.paused) ASSERT_TRUE(rt.run(s->pause(m.id)));
    }
  }
  auto s = open(opts);
  ASSERT_TRUE(s);
  auto l = rt.run(s->list());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), made.size());
  for (const auto& m : made) {
    SCOPED_TRACE(m.torrent.info_hash);
    auto it = std::find_if(l->begin(), l->end(), [&](auto& t) { return t.id == m.id; });
    ASSERT_NE(it, l->end());
    EXPECT_EQ(it->info_hash, m.torrent.info_hash);
    ASSERT_TRUE(wait_stats(*s, m.id, [](auto& st) { return st.state != TorrentState::Initializing; }));
    auto st = stats(*s, m.id);
    EXPECT_EQ(st.state, m.paused ? TorrentState::Paused : TorrentState::Live);
    EXPECT_FALSE(st.error) << *st.error;
    EXPECT_TRUE(st.finished);
    // Padding must not be counted. A hybrid torrent aligns its files to pieces: with 16384-byte
    // pieces, 70000 bytes take five pieces, or 81920 bytes, leaving 11920 of padding. Those bytes
    // stay out of the total, and pad files stay out of the three listed files.
    EXPECT_EQ(st.total_bytes, 95000u);
    EXPECT_EQ(st.file_progress, (std::vector<uint64_t>{70000, 20000, 5000}));
    auto d = rt.run(s->details(m.id));
    ASSERT_TRUE(d) << d.error().engine_text();
    ASSERT_EQ(d->files.size(), 3u);
    EXPECT_EQ(d->files[2].name, "pack/c.bin");
    for (const auto& f : files)
      EXPECT_TRUE(same_file(m.root / f.path, dir.path / "dl" / m.torrent.info_hash / f.path)) << f.path;
  }
}

// Reads the verified pieces recorded in a torrent's stored fast-resume data.
int resume_pieces(const stdfs::path& session_folder, sess::TorrentId id) {
  // Polled while another process is still starting, so the store may not exist yet. -1 stands for
  // "nothing readable", whether the store, the torrent, its resume data or a valid parse is
  // lacking, and stays distinct from 0, which means resume data without a verified piece.
  if (!stdfs::exists(sess::Store::db_path(session_folder))) return -1;
  std::string buf;
  for (auto& t : stored(session_folder).torrents)
    if (t.id == id) buf = t.resume;
  if (buf.empty()) return -1;
  lt::error_code ec;
  auto atp = lt::read_resume_data(lt::span<const char>(buf.data(), long(buf.size())), ec);
  if (ec) return -1;
  return atp.have_pieces.count();
}

TEST_F(SessionTest, SigkillWhileDownloadingResumesWithoutRecheck) {
  Payload pre(dir.path / "tmp");
  make_content(dir.path / "seed", {{"big/data.bin", 8 * 1048576}}, 3);
  // Built once without a tracker to learn the info hash, then again with the tracker's URL, which
  // does not alter that hash.
  OpenTracker tracker({make_torrent(dir.path / "seed" / "big", {}, 128 * 1024).info_hash});
  auto t = make_torrent(dir.path / "seed" / "big", {tracker.announce_url()}, 128 * 1024);
  // Slow enough that the child is killed in the middle of the download.
  auto seeder = std::make_unique<Seeder>(t, dir.path / "seed", 1024 * 1024);
  const auto torrent_path = dir.path / "big.torrent";
  { std::ofstream(torrent_path, std::ios::binary) << t.bytes; }
  auto opts = test_options(dir.path);

  // The download runs in a separate process so that it can be killed outright. SIGKILL cannot be
  // caught, so no shutdown code gets to save anything, and the restart has just what was already
  // on disk.
  const Child child = spawn_reading_output({VELMORA_SESSION_CHILD, opts.session_folder.string(), opts.output_folder.string(),
                                           std::to_string(opts.first_port), torrent_path.string()});
  ASSERT_NE(child.pid, -1);

  // Wait until the child's resume data records a good part but not all of the pieces.
  int saved = 0;
  bool enough = wait_until(
      [&] {
        // The store starts out empty, so the child's single torrent is expected under id 1.
        saved = resume_pieces(opts.session_folder, 1);
        // 16 of the 64 pieces, or 2 MiB, is enough for a visible head start and still leaves room
        // to kill the child before it finishes.
        return saved >= 16;
      },
      60s);
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.out);
  // Checked only after the child has been killed and reaped, so a timeout does not leave a process
  // running.
  ASSERT_TRUE(enough) << "child never saved resume data";
  // Read again now that the child is dead, because it may have saved more between the last poll
  // and the kill. This value is final and is the one the progress is measured against.
  saved = resume_pieces(opts.session_folder, 1);
  ASSERT_LT(saved, 64) << "download finished before the kill; the seeder is too fast";

  // Declared before the session so that it outlives it, and attached before opening so that events
  // raised while the torrent is being restored are recorded too.
  EventLog log;
  opts.listener = log.listener();
  auto s = open(opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_stats(*s, 1, [](auto& st) { return st.state != TorrentState::Initializing; }));
  auto first = stats(*s, 1);
  // A lower bound, since the seeder is still running and new pieces may already have arrived. With
  // 16 saved pieces, progress must be at least 2097152 bytes.
  EXPECT_GE(first.progress_bytes, uint64_t(saved) * 128 * 1024);
  ASSERT_TRUE(wait_stats(*s, 1, [](auto& st) { return st.finished; }, 90s));
  EXPECT_TRUE(same_file(dir.path / "seed" / "big" / "data.bin", opts.output_folder / "big" / "data.bin"));
  // The torrent could also finish after a full recheck, so completion alone proves little. The
  // absence of a checking event is what shows that the saved pieces were accepted as they were.
  for (auto& e : log.seen()) EXPECT_NE(e.kind, sess::TorrentEvent::Kind::CheckingFiles) << "verified pieces were checked again";
}

TEST_F(SessionTest, ShrunkFileIsRecheckedOnRestart) {
  Payload p(dir.path / "seed");
  auto opts = test_options(dir.path);
  sess::TorrentId id = 0;
  {
    // Ends with the block, before the restart. No peer can then refill the missing data, so the
    // torrent has to stay unfinished for the checks below.
    Seeder seeder(p.torrent, p.root);
    auto s = open(opts);
    ASSERT_TRUE(s);
    // Only a.bin: libtorrent itself checks file sizes for complete torrents, not partial ones.
    auto probe = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), AddOptions{.list_only = true}));
    ASSERT_TRUE(probe);
    AddOptions o;
    o.only_files = std::vector<uint64_t>{index_of(probe->files, "payload/a.bin")};
    o.initial_peers = {seeder.endpoint()};
    auto a = rt.run(s->add(AddSource::metainfo(p.torrent.bytes), o));
    ASSERT_TRUE(a) << a.error().engine_text();
    id = *a->id;
    ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.finished; }));
  }
  const auto a_bin = opts.output_folder / "payload" / "a.bin";
  // Cuts a.bin from 3145828 bytes to 1048576, so the saved resume data now claims pieces that are
  // no longer on disk.
  stdfs::resize_file(a_bin, 1048576);

  // Atomic because the listener may run on a different thread from the test, and declared before
  // the session that calls it.
  std::atomic<int> checks{0};
  opts.listener = [&](const sess::TorrentEvent& e) {
    if (e.kind == sess::TorrentEvent::Kind::CheckingFiles) checks++;
  };
  auto s = open(opts);
  ASSERT_TRUE(s);
  // Waits for file progress as well as for the end of initialization, because the vector is
  // indexed below.
  ASSERT_TRUE(wait_stats(*s, id, [](auto& st) { return st.state != TorrentState::Initializing && !st.file_progress.empty(); }));
  auto st = stats(*s, id);
  EXPECT_GE(checks.load(), 1);
  EXPECT_FALSE(st.finished);
  auto d = rt.run(s->details(id));
  ASSERT_TRUE(d);
  auto ai = index_of(d->files, "payload/a.bin");
  // No more than what is left of the file can count as verified, whatever the old resume data
  // claimed.
  EXPECT_LE(st.file_progress[ai], 1048576u);
  EXPECT_LT(st.progress_bytes, st.total_bytes);
}

// 21 consecutive ports free on 0.0.0.0, held open as listening TCP sockets by the caller.
struct PortBlock {
  uint16_t base = 0;
  std::vector<int> fds;
  // Returns true only while holding the port. Listening is part of the check because a merely
  // bound socket with SO_REUSEADDR need not keep others from binding the same port. On failure the
  // socket is closed and nothing is stored.
  bool take(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      ::close(s);
      return false;
    }
    // From here the block owns the descriptor, and release() closes it.
    fds.push_back(s);
    return true;
  }
  // Clearing the list makes a second call harmless, so an explicit release followed by the
  // destructor does not close a descriptor twice.
  void release() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~PortBlock() { release(); }
};

// Tries up to 100 random bases from 20000 to 39999, so the highest port touched is 40019. The
// sockets close when b goes out of scope, so the caller gets a number and no reservation. Returns
// 0 if no block was free.
uint16_t find_free_block() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t base = uint16_t(20000 + rng() % 20000);
    PortBlock b;
    bool ok = true;
    for (int k = 0; k < 21 && ok; ++k) ok = b.take(uint16_t(base + k));
    if (ok) return base;
  }
  return 0;
}

TEST_F(SessionTest, PortRange) {
  uint16_t base = find_free_block();
  ASSERT_NE(base, 0);
  auto o = test_options(dir.path);
  o.first_port = base;
  {
    PortBlock taken;
    // Holding the first port forces the session on to the next one. With base 25000 it must listen
    // on 25001.
    ASSERT_TRUE(taken.take(base));
    auto s = open(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->listen_port(), base + 1);
  }
  PortBlock all;
  // Fills the 20 ports the session may try. With base 25000 these are 25000 to 25019, while the
  // message says 25000..25020, because the end it names is exclusive.
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(all.take(uint16_t(base + k)));
  // Calls create directly, since failure is the expected outcome and the error itself is examined.
  auto r = sess::Session::create(rt.executor(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().engine_text(), "error listening on TCP\n\nCaused by:\n    no free TCP ports in range " + std::to_string(base) + ".." +
                                         std::to_string(base + 20));
}

TEST_F(SessionTest, PortRangeIsCutAt65535) {
  // The range from 65530 holds 65530..65534; whatever is free there, the text names that range.
  auto o = test_options(dir.path);
  o.first_port = 65530;
  PortBlock all;
  for (int p = 65530; p < 65535; ++p) all.take(uint16_t(p));
  // All five ports must be held here, because a single free one would let the session start.
  // Results of take() are ignored in the loop and judged by the number of sockets kept.
  if (all.fds.size() != 5) GTEST_SKIP() << "ports 65530..65534 are in use elsewhere";
  auto r = sess::Session::create(rt.executor(), o);
  ASSERT_FALSE(r);
  // A full range of 20 would end at 65550, beyond what a 16-bit port can hold, so the exclusive
  // end is cut to 65535.
  EXPECT_EQ(r.error().causes, std::vector<std::string>{"no free TCP ports in range 65530..65535"});
}

TEST_F(SessionTest, DamagedSessionDatabaseFailsCreation) {
  auto o = test_options(dir.path);
  // Three depths of damage: text that is not JSON, valid JSON without the torrents field, and a
  // torrent entry that has an id but nothing else. Each must fail with the same message.
  for (std::string damaged : {"{not json", "{\"next_id\": 1}", "{\"next_id\":2,\"torrents\":[{\"id\":1}]}"}) {
    stdfs::create_directories(o.session_folder);
    { std::ofstream(o.session_folder / "session.json") << damaged; }
    auto r = sess::Session::create(rt.executor(), o);
    ASSERT_FALSE(r) << damaged;
    EXPECT_NE(r.error().chain_text().find("error deserializing session database"), std::string::npos) << r.error().chain_text();
    // A failed start must leave the file byte for byte as it was; replacing it with a fresh store
    // would lose whatever could still be read from it.
    EXPECT_EQ(read_all(o.session_folder / "session.json"), damaged) << "nothing repairs it";
  }
}

}  // namespace
}  // namespace velmora::test
