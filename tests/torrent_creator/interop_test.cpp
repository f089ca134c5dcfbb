// Interoperability: the info hash equals mktorrent's for the same file, and the written files
// are accepted by transmission-show and libtorrent with the same hash, files and trackers.
#include <libtorrent/torrent_info.hpp>

#include "helpers.hpp"

namespace {

// Single quotes keep spaces, as in "content file.bin", within one shell argument. The path itself
// must not contain a single quote.
std::string quote(const stdfs::path& p) { return "'" + p.string() + "'"; }

// Streaming the v1 hash prints it as hexadecimal text, the form in which the summary's info_hash
// is compared.
std::string lt_hash(const lt::torrent_info& ti) {
  std::ostringstream o;
  o << ti.info_hashes().v1;
  return o.str();
}

TEST(CreatorInterop, SingleFileInfoHashEqualsMktorrent) {
  // Sizes around the 2 MiB piece boundary: no piece at all, a single byte, exactly one full piece,
  // one byte into a second piece, and five full pieces with a tail of 123 bytes.
  const size_t sizes[] = {0, 1, 2097152, 2097153, 5 * 2097152 + 123};
  for (size_t size : sizes) {
    TestDir t;
    const auto file = t.path / "content file.bin";
    write_bytes(file, pattern(size, static_cast<uint32_t>(size) + 1));
    auto ours = tc::create(req(file, t.path / "ours.torrent", {"udp://127.0.0.1:1/announce"}));
    ASSERT_TRUE(ours.has_value()) << ours.error().chain_text();

    // The info hash covers name, length, piece length and digests, so both tools must use the same
    // file and piece size: -l 21 means 2^21 = 2097152 bytes. Standard error joins the output so
    // that a failure shows its reason.
    auto [rc, out] = run("mktorrent -l 21 -t 1 -o " + quote(t.path / "theirs.torrent") + " " + quote(file) + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    // With an error code the constructor reports a refusal instead of throwing, which lets the
    // empty file take its own branch before the code is checked.
    lt::error_code ec;
    lt::torrent_info theirs((t.path / "theirs.torrent").string(), ec);
    if (size == 0) {
      // libtorrent refuses empty torrents; compare the raw info dictionaries instead.
      const std::string theirs_bytes = slurp(t.path / "theirs.torrent"), ours_bytes = slurp(t.path / "ours.torrent");
      auto d = tc::bencode::decode(theirs_bytes);
      ASSERT_TRUE(d.has_value());
      auto mine = tc::bencode::decode(ours_bytes);
      ASSERT_TRUE(mine.has_value());
      // The info hash is taken over exactly these bytes, so equal bytes mean equal hashes.
      EXPECT_EQ(d->info_bytes, mine->info_bytes);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(ours->info_hash, lt_hash(theirs)) << size;
  }
}

// One source to build a torrent from, with its trackers in the expected order; `what` labels
// failure messages.
struct Built {
  std::string what;
  stdfs::path source;
  std::vector<std::string> trackers;
};

TEST(CreatorInterop, TransmissionAndLibtorrentAcceptWhatWeWrite) {
  TestDir t;
  write_bytes(t.path / "single.bin", pattern(3 * 1024 * 1024 + 5, 1));
  // The folder's two large files come to 2500000 bytes, more than one 2097152-byte piece but less
  // than two. Whichever of them is hashed first, a piece runs across a file boundary.
  write_bytes(t.path / "folder/a.bin", pattern(1000000, 2));
  write_bytes(t.path / "folder/sub/b.bin", pattern(1500000, 3));
  write_bytes(t.path / "folder/.hidden", "h");
  write_bytes(t.path / "folder/z.empty", "");
  const Built cases[] = {
      {"single, no trackers", t.path / "single.bin", {}},
      {"single, trackers", t.path / "single.bin", {"udp://127.0.0.1:6969/announce", "http://127.0.0.1:1/a"}},
      {"folder, trackers", t.path / "folder", {"https://127.0.0.1:2/announce"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate output for each case, so no case reads a file written by an earlier one.
    const auto out = t.path / ("out" + std::to_string(n++) + ".torrent");
    auto s = tc::create(req(c.source, out, c.trackers));
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().chain_text();

    auto [rc, shown] = run("transmission-show " + quote(out) + " 2>&1");
    EXPECT_EQ(rc, 0) << c.what << "\n" << shown;
    EXPECT_NE(shown.find("Hash: " + s->info_hash), std::string::npos) << c.what << "\n" << shown;
    EXPECT_NE(shown.find("Created by: Velmora Client 0.1.7"), std::string::npos) << shown;
    for (const auto& tr : c.trackers) EXPECT_NE(shown.find(tr), std::string::npos) << c.what << "\n" << shown;

    lt::error_code ec;
    lt::torrent_info ti(out.string(), ec);
    ASSERT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_EQ(lt_hash(ti), s->info_hash) << c.what;
    EXPECT_EQ(ti.name(), c.source.filename().string());
    EXPECT_EQ(ti.piece_length(), 2097152);
    EXPECT_EQ(static_cast<uint64_t>(ti.total_size()), s->total_bytes);
    EXPECT_EQ(static_cast<uint64_t>(ti.num_files()), s->file_count);
    EXPECT_FALSE(ti.priv());
    EXPECT_EQ(ti.creator(), "Velmora Client 0.1.7");
    ASSERT_EQ(ti.trackers().size(), c.trackers.size());
    // Each tracker sits in a tier of its own, numbered in the order of the request: the second of
    // two has tier 1.
    for (size_t i = 0; i < c.trackers.size(); ++i) {
      EXPECT_EQ(ti.trackers()[i].url, c.trackers[i]);
      EXPECT_EQ(ti.trackers()[i].tier, i);
    }
    if (c.source.filename() == "folder") {
      std::set<std::string> paths;
      const auto& fs = ti.files();
      // Paths in the file list start with the torrent's name, here "folder", so joined to the test
      // directory they lead back to the source files.
      for (auto i : fs.file_range()) {
        paths.insert(fs.file_path(i));
        EXPECT_EQ(fs.file_size(i), static_cast<int64_t>(stdfs::file_size(t.path / fs.file_path(i)))) << fs.file_path(i);
      }
      // Hidden and empty files belong to the torrent too. Comparing sets leaves the order of the
      // files open.
      EXPECT_EQ(paths, (std::set<std::string>{"folder/a.bin", "folder/sub/b.bin", "folder/.hidden", "folder/z.empty"}));
    }
  }
}

}  // namespace
