// Adding a torrent whose files already lie under its destination: real libtorrent, real files.
// The torrent's own data (a finished or a partial download kept after removal) is resumed from;
// a different file of the same name refuses the add and stays byte for byte as it was.
#include <algorithm>
#include <fstream>
#include <map>

#include "session_harness.hpp"
#include "support/fs.hpp"

namespace velmora::test {
namespace {

using SessionExistingTest = SessionFixture;

// Kept in sorted order, because the test sorts the reported names before comparing. The paths must
// match those of kPayloadFiles.
const std::vector<std::string> kNames = {"payload/a.bin", "payload/b.bin", "payload/sub/c.txt"};

// Downloads the payload once, forgets the torrent and adds it again to the same folder with no
// peers. The second add must report the three files and reach Live from the disk alone.
TEST_F(SessionExistingTest, ReaddingFinishedTorrentOverKeptFilesSeedsWithoutDownload) {
  make_content(dir.path / "seed", kPayloadFiles);
  auto t = make_torrent(dir.path / "seed" / "payload");
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  const auto out = dir.path / "dl";
  {
    // The seeder lives only in this block, so it is gone before the second add.
    Seeder seeder(t, dir.path / "seed");
    AddOptions o;
    o.output_folder = out;
    o.initial_peers = {seeder.endpoint()};
    auto a = rt.run(s->add(AddSource::metainfo(t.bytes), o));
    ASSERT_TRUE(a) << a.error().engine_text();
    EXPECT_TRUE(a->existing_files.empty());
    ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.finished; }));
    // Forgetting drops the torrent but must leave its files, which the second add then reports as
    // existing.
    ASSERT_TRUE(rt.run(s->forget(*a->id)));
  }
  // No seeder any more: finishing now proves that nothing was downloaded.
  AddOptions again;
  again.output_folder = out;
  auto b = rt.run(s->add(AddSource::metainfo(t.bytes), again));
  ASSERT_TRUE(b) << b.error().engine_text();
  std::vector<std::string> found = b->existing_files;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, kNames);
  // Waits for Live as well as finished, since the live statistics read below are asserted to be
  // present.
  ASSERT_TRUE(wait_stats(*s, *b->id, [](auto& st) { return st.finished && st.state == TorrentState::Live; }));
  auto st = rt.run(s->stats(*b->id));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->live);
  EXPECT_EQ(st->live->snapshot.fetched_bytes, 0u);
  for (auto& f : kPayloadFiles) EXPECT_TRUE(same_file(dir.path / "seed" / f.path, out / f.path)) << f.path;
}

TEST_F(SessionExistingTest, ReaddingPartialDownloadOverKeptFilesResumes) {
  make_content(dir.path / "seed", {{"part/data.bin", 8 * 1048576}}, 21);
  auto t = make_torrent(dir.path / "seed" / "part", {}, 128 * 1024);
  // Must outlive both adds: the second one reuses the same options and fetches the remainder from
  // this peer.
  Seeder seeder(t, dir.path / "seed", 1024 * 1024);
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  const auto out = dir.path / "dl";
  AddOptions o;
  o.output_folder = out;
  o.initial_peers = {seeder.endpoint()};
  auto a = rt.run(s->add(AddSource::metainfo(t.bytes), o));
  ASSERT_TRUE(a) << a.error().engine_text();
  // 2 MiB is 16 of the 64 pieces of 128 KiB, so the removal falls in the middle of the download.
  ASSERT_TRUE(wait_stats(*s, *a->id, [](auto& st) { return st.progress_bytes >= 2u * 1048576; }));
  // Read before the removal, while the id is still valid. The download may advance a little
  // further before it is forgotten, so this is a lower bound.
  auto kept = rt.run(s->stats(*a->id))->progress_bytes;
  ASSERT_TRUE(rt.run(s->forget(*a->id)));
  ASSERT_LT(kept, 8u * 1048576) << "finished before it was removed; the seeder is too fast";

  auto b = rt.run(s->add(AddSource::metainfo(t.bytes), o));
  ASSERT_TRUE(b) << b.error().engine_text();
  EXPECT_EQ(b->existing_files, std::vector<std::string>{"part/data.bin"});
  // The check of the data on disk finds what was verified before the removal.
  ASSERT_TRUE(wait_stats(*s, *b->id, [](auto& st) { return st.state != TorrentState::Initializing; }));
  // At least, not equal: the seeder may already have delivered more pieces by the time the check
  // is seen to be over.
  EXPECT_GE(rt.run(s->stats(*b->id))->progress_bytes, kept);
  ASSERT_TRUE(wait_stats(*s, *b->id, [](auto& st) { return st.finished; }, 90s));
  EXPECT_TRUE(same_file(dir.path / "seed" / "part" / "data.bin", out / "part" / "data.bin"));
}

// Runs each case in its own destination but in one session with the same torrent, which works only
// because a refused add leaves no torrent behind.
TEST_F(SessionExistingTest, DifferentFileOfTheSameNameIsRefusedAndLeftAsItWas) {
  make_content(dir.path / "seed", kPayloadFiles);
  auto t = make_torrent(dir.path / "seed" / "payload");
  auto s = open(test_options(dir.path));
  ASSERT_TRUE(s);
  struct Case {
    const char* what;
    // This path must also appear in the error's text.
    std::string file;                       // relative to the destination
    std::function<void(const stdfs::path&)> put;
  } cases[] = {
      {"same size, other bytes", "payload/a.bin",
       [](const stdfs::path& d) { make_content(d, {{"payload/a.bin", 3 * 1048576 + 100}}, 99); }},
      {"short text", "payload/a.bin", [](const stdfs::path& d) { std::ofstream(d / "payload/a.bin") << "keep me"; }},
      {"longer than the torrent's file", "payload/sub/c.txt",
       [](const stdfs::path& d) { make_content(d, {{"payload/sub/c.txt", 6000}}, 98); }},
      {"a folder where a file goes", "payload/b.bin", [](const stdfs::path& d) { stdfs::create_directories(d / "payload/b.bin"); }},
      // The torrent's own a.bin beside a foreign c.txt: the foreign one still refuses the add.
      {"one foreign file among ours", "payload/sub/c.txt",
       [&](const stdfs::path& d) {
         stdfs::create_directories(d / "payload" / "sub");
         stdfs::copy_file(dir.path / "seed" / "payload" / "a.bin", d / "payload" / "a.bin");
         stdfs::copy_file(dir.path / "seed" / "payload" / "b.bin", d / "payload" / "b.bin");
         // Same 5000 bytes in length as the real c.txt, so size alone cannot tell them apart. With
         // 256 KiB pieces, a.bin and b.bin end 223 bytes into the 17th piece, which c.txt then
         // fills, so the foreign bytes spoil a piece shared with our b.bin.
         std::ofstream(d / "payload" / "sub" / "c.txt") << std::string(5000, 'x');
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    const auto out = dir.path / ("dl" + std::to_string(n++));
    // The parent folders must exist before the case runs, as opening an ofstream does not create
    // them.
    stdfs::create_directories(out / "payload" / "sub");
    c.put(out);
    // Taken after the case has placed its files. Folders are recorded too, so an entry that is
    // added, removed or changed in kind shows up as a difference.
    std::map<stdfs::path, std::string> before;
    for (auto& e : stdfs::recursive_directory_iterator(out))
      before[e.path()] = e.is_regular_file() ? read_all(e.path()) : "<dir>";
    AddOptions o;
    o.output_folder = out;
    auto r = rt.run(s->add(AddSource::metainfo(t.bytes), o));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, "error adding torrent") << c.what;
    EXPECT_NE(r.error().chain_text().find((out / c.file).string()), std::string::npos) << c.what << ": " << r.error().chain_text();
    std::map<stdfs::path, std::string> after;
    for (auto& e : stdfs::recursive_directory_iterator(out))
      after[e.path()] = e.is_regular_file() ? read_all(e.path()) : "<dir>";
    // Compared as a plain bool so that a failure does not print megabytes of file contents.
    EXPECT_TRUE(after == before) << c.what << ": something on disk changed";
    EXPECT_TRUE(rt.run(s->list())->empty()) << c.what;
  }
}

}  // namespace
}  // namespace velmora::test
