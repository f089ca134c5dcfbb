// What goes into the metainfo: keys, pieces across file boundaries, the folder walk, and the
// parallel hashing giving exactly the sequential result.
#include <dirent.h>
#include <openssl/sha.h>

#include "helpers.hpp"

namespace {

namespace b = tc::bencode;
// 2 MiB, written out here and not taken from the creator, so a changed piece length there makes
// these tests fail. The file sizes and digest counts in the tables below depend on it.
constexpr size_t kPiece = 2097152;

// Returns the 20 raw digest bytes, the form stored in pieces; use hex() for the printable form
// found in the summary.
std::string sha1_of(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Hashes the content piece by piece in one thread, as the reference for the creator. substr stops
// at the end, so the last piece is hashed at its real length without padding: 3 * kPiece + 7 bytes
// give four digests, the last over 7 bytes. Empty content gives an empty string, because the loop
// does not run.
std::string expected_pieces(std::string_view content) {
  std::string out;
  for (size_t off = 0; off < content.size(); off += kPiece) out += sha1_of(content.substr(off, kPiece));
  return out;
}

std::string hex(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. The
  // high half goes first: 0xaf becomes "af".
  for (unsigned char c : s) (out += k[c >> 4]) += k[c & 15];
  return out;
}

struct Listed {
  std::string path;  // components joined with '/'
  int64_t length;
};

// Flattens the files list of a folder torrent, keeping its order. It must not be given the info of
// a single file, which has length in place of files, since the results of find are dereferenced
// unchecked.
std::vector<Listed> listed_files(const b::Value& info) {
  std::vector<Listed> out;
  for (const auto& f : *info.find("files")->as_list()) {
    std::string p;
    // The separator is added only once p has text, so the components x, y and z.bin become
    // "x/y/z.bin" without a leading slash.
    for (const auto& c : *f.find("path")->as_list()) p += (p.empty() ? "" : "/") + *c.as_string();
    out.push_back({p, *f.find("length")->as_int()});
  }
  return out;
}

// Checks the written file against the summary and the content bytes in listed order.
void check_torrent(const stdfs::path& out, const tc::CreateTorrentSummary& s, const std::string& content) {
  auto meta = decode_file(out);
  const b::Value* info = meta.find("info");
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info->find("pieces")->as_string(), expected_pieces(content));
  // Encoding the decoded dictionary again gives back the bytes in the file, because the decoder
  // accepts only canonical input. That makes this hash comparable with the one in the summary.
  EXPECT_EQ(s.info_hash, hex(sha1_of(b::encode(*info))));
  EXPECT_EQ(s.total_bytes, content.size());
  EXPECT_EQ(s.piece_length, kPiece);
}

struct SingleCase {
  size_t size;
  size_t digests;
};

TEST(CreatorContent, SingleFileSizesAroundAPiece) {
  // The sizes sit on both sides of a piece boundary. Exactly one piece gives one digest with no
  // empty piece after it, one byte more gives two, and an empty file gives none.
  const SingleCase cases[] = {{0, 0}, {1, 1}, {kPiece - 1, 1}, {kPiece, 1}, {kPiece + 1, 2}, {3 * kPiece + 7, 4}};
  for (const auto& c : cases) {
    TestDir t;
    const std::string content = pattern(c.size, static_cast<uint32_t>(c.size));
    write_bytes(t.path / "data.bin", content);
    auto s = tc::create(req(t.path / "data.bin", t.path / "data.torrent"));
    ASSERT_TRUE(s.has_value()) << c.size << ": " << s.error().chain_text();
    EXPECT_EQ(s->file_count, 1u);
    auto meta = decode_file(t.path / "data.torrent");
    const b::Value& info = *meta.find("info");
    EXPECT_EQ(keys(info), (std::vector<std::string>{"length", "name", "piece length", "pieces"}));
    EXPECT_EQ(*info.find("length")->as_int(), static_cast<int64_t>(c.size));
    EXPECT_EQ(*info.find("name")->as_string(), "data.bin");
    EXPECT_EQ(*info.find("piece length")->as_int(), static_cast<int64_t>(kPiece));
    EXPECT_EQ(info.find("pieces")->as_string()->size(), 20 * c.digests) << c.size;
    check_torrent(t.path / "data.torrent", *s, content);
  }
}

TEST(CreatorContent, MetainfoKeysWithAndWithoutTrackers) {
  TestDir t;
  write_bytes(t.path / "a.bin", "abc");
  // Taken before the creation and in whole seconds, so the stored date may equal it but not
  // precede it. The upper bound of 600 seconds leaves room for a slow machine.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto s = tc::create(req(t.path / "a.bin", t.path / "none.torrent"));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  EXPECT_EQ(s->tracker_count, 0u);
  auto meta = decode_file(t.path / "none.torrent");
  // Without trackers both announce keys are left out entirely, not written as empty values.
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"created by", "creation date", "encoding", "info"}));
  EXPECT_EQ(*meta.find("created by")->as_string(), "Velmora Client 0.1.7");
  EXPECT_EQ(*meta.find("encoding")->as_string(), "utf-8");
  EXPECT_GE(*meta.find("creation date")->as_int(), before);
  EXPECT_LE(*meta.find("creation date")->as_int(), before + 600);

  // Four entries leave two trackers: the blank one is dropped, and the second equals the third
  // once its spaces are trimmed.
  s = tc::create(req(t.path / "a.bin", t.path / "two.torrent",
                     {"", " udp://T.example:6969/announce ", "udp://T.example:6969/announce", "https://t.example/a"}));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  EXPECT_EQ(s->tracker_count, 2u);
  meta = decode_file(t.path / "two.torrent");
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"announce", "announce-list", "created by", "creation date",
                                                  "encoding", "info"}));
  EXPECT_EQ(*meta.find("announce")->as_string(), "udp://T.example:6969/announce");
  // Each tracker gets a tier of its own, a list of one inside the outer list. The prefixes 29 and
  // 19 are the byte lengths of the two URLs, and the first of them is also the value of announce.
  EXPECT_EQ(b::encode(*meta.find("announce-list")), "ll29:udp://T.example:6969/announceel19:https://t.example/aee");
  const auto& tiers = *meta.find("announce-list")->as_list();
  ASSERT_EQ(tiers.size(), 2u);
  EXPECT_EQ(*(*tiers[0].as_list())[0].as_string(), "udp://T.example:6969/announce");
  EXPECT_EQ(tiers[0].as_list()->size(), 1u);
  EXPECT_EQ(*(*tiers[1].as_list())[0].as_string(), "https://t.example/a");
  EXPECT_EQ(tiers[1].as_list()->size(), 1u);
  // Trackers stay outside the info dictionary.
  EXPECT_EQ(s->info_hash, tc::create(req(t.path / "a.bin", t.path / "again.torrent"))->info_hash);
}

struct FolderCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // relative path, size
  size_t digests;
};

TEST(CreatorContent, FolderPiecesRunAcrossFiles) {
  // Digests count pieces over the joined files, not per file. The nested row holds 4200001 bytes,
  // two full pieces of 2097152 and a rest of 5697, hence three. Empty files add entries to the
  // list but no digests.
  const FolderCase cases[] = {
      {"first piece spans both files", {{"a.bin", 1000000}, {"b.bin", 1500000}}, 2},
      {"last listed file empty", {{"a.bin", kPiece + 5}, {"z.empty", 0}}, 2},
      {"only empty files", {{"a", 0}, {"b", 0}}, 0},
      {"hidden file alone", {{".hidden", 10}}, 1},
      {"nested", {{"x/y/z.bin", 3000000}, {"x/w.bin", 1}, {"v.bin", 1200000}}, 3},
  };
  for (const auto& c : cases) {
    TestDir t;
    uint32_t seed = 1;
    // A different seed per file gives the files different bytes, so that joining them in the wrong
    // order would show up in the digests.
    for (const auto& [p, n] : c.files) write_bytes(t.path / "src" / p, pattern(n, seed++));
    auto s = tc::create(req(t.path / "src", t.path / "out.torrent"));
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().chain_text();
    EXPECT_EQ(s->file_count, c.files.size()) << c.what;
    auto meta = decode_file(t.path / "out.torrent");
    const b::Value& info = *meta.find("info");
    EXPECT_EQ(keys(info), (std::vector<std::string>{"files", "name", "piece length", "pieces"})) << c.what;
    EXPECT_EQ(*info.find("name")->as_string(), "src");
    for (const auto& f : *info.find("files")->as_list())
      EXPECT_EQ(keys(f), (std::vector<std::string>{"length", "path"})) << c.what;
    // The content is the files' bytes in the listed order, whatever order the folder gave.
    std::string content;
    // The listed order is taken from the torrent and the bytes from disk, so the test does not
    // have to guess the order in which the file system returns entries.
    auto listed = listed_files(info);
    ASSERT_EQ(listed.size(), c.files.size()) << c.what;
    for (const auto& l : listed) {
      content += slurp(t.path / "src" / l.path);
      EXPECT_EQ(static_cast<size_t>(l.length), stdfs::file_size(t.path / "src" / l.path)) << l.path;
    }
    EXPECT_EQ(info.find("pieces")->as_string()->size(), 20 * c.digests) << c.what;
    check_torrent(t.path / "out.torrent", *s, content);
  }
}

TEST(CreatorContent, SpanningPieceHoldsBothFilesAndTheRestIs402848Bytes) {
  TestDir t;
  const std::string a = pattern(1000000, 7), bb = pattern(1500000, 8);
  write_bytes(t.path / "src/a", a);
  write_bytes(t.path / "src/b", bb);
  auto s = tc::create(req(t.path / "src", t.path / "out.torrent"));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  // auto copies the dictionary out, so it does not depend on the decoded document that find points
  // into after this line.
  auto info = *decode_file(t.path / "out.torrent").find("info");
  auto listed = listed_files(info);
  // Either order is valid. With a first, the opening piece holds all of a and 1097152 bytes of b;
  // the rest is 402848 bytes both ways.
  const std::string all = listed[0].path == "a" ? a + bb : bb + a;
  EXPECT_EQ(all.size() - kPiece, 402848u);
  EXPECT_EQ(*info.find("pieces")->as_string(), sha1_of(all.substr(0, kPiece)) + sha1_of(all.substr(kPiece)));
}

// The walk: depth first, each folder in the order the file system lists it, symbolic links and
// special files left out, hidden and empty files kept.
std::vector<std::string> readdir_order(const stdfs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(d);
  // The names are collected and the folder closed before going deeper, so nested folders do not
  // hold several handles open at once.
  for (const auto& n : names) {
    auto p = dir / n;
    // This test has to come first, because is_directory and is_regular_file follow links and would
    // let linked entries in. A FIFO matches neither of them and drops out at the end.
    if (stdfs::is_symlink(p)) continue;
    if (stdfs::is_directory(p)) {
      auto sub = readdir_order(p, prefix + n + "/");
      out.insert(out.end(), sub.begin(), sub.end());
    } else if (stdfs::is_regular_file(p)) {
      out.push_back(prefix + n);
    }
  }
  return out;
}

TEST(CreatorContent, WalkIsDepthFirstInFileSystemOrderWithoutLinks) {
  TestDir t;
  const auto src = t.path / "src";
  // Nine files, including hidden ones and an empty one; all but the empty one contain their own
  // relative path.
  for (const char* p : {"m.txt", ".hidden", "empty", "d1/a", "d1/.b", "d1/d2/c", "d1/d2/d3/e", "z/y", "a/b"})
    write_bytes(src / p, std::string_view(p).starts_with("empty") ? "" : p);
  // A folder without files has no entry of its own in the list, so it must not change the count of
  // nine.
  stdfs::create_directories(src / "d1/emptydir");
  write_bytes(t.path / "outside/secret", "not to be packaged");
  stdfs::create_symlink(t.path / "outside/secret", src / "link_to_file");
  stdfs::create_directory_symlink(t.path / "outside", src / "d1/link_to_dir");
  stdfs::create_symlink(src / "nowhere", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);

  auto s = tc::create(req(src, t.path / "out.torrent"));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  std::vector<std::string> got;
  for (const auto& l : listed_files(*decode_file(t.path / "out.torrent").find("info"))) got.push_back(l.path);
  // Both walks see the same folder, since the output is written beside src and not into it.
  EXPECT_EQ(got, readdir_order(src, ""));
  // A fixed count guards against both walks missing the same file. It also covers the dangling
  // link, whose name would pass the search for "link" below.
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(s->file_count, 9u);
  for (const auto& g : got) EXPECT_EQ(g.find("link"), std::string::npos) << g;
}

// A link given as the source itself is followed, unlike links found inside a folder. The torrent
// is named after the link, so "alias" appears and "real" does not. The loop covers a link to a
// folder and one to a file.
TEST(CreatorContent, SourceLinkToFolderIsPackagedUnderTheLinkName) {
  TestDir t;
  write_bytes(t.path / "real/a.bin", pattern(100, 1));
  stdfs::create_directory_symlink(t.path / "real", t.path / "alias");
  write_bytes(t.path / "real.bin", pattern(10, 2));
  stdfs::create_symlink(t.path / "real.bin", t.path / "alias.bin");
  for (const char* name : {"alias", "alias.bin"}) {
    auto s = tc::create(req(t.path / name, t.path / (std::string(name) + ".torrent")));
    ASSERT_TRUE(s.has_value()) << s.error().chain_text();
    auto info = *decode_file(t.path / (std::string(name) + ".torrent")).find("info");
    EXPECT_EQ(*info.find("name")->as_string(), name);
    EXPECT_EQ(s->file_count, 1u);
  }
}

TEST(CreatorContent, OutputInsideSourceHashesTheOldFileThenReplacesIt) {
  TestDir t;
  write_bytes(t.path / "src/data.bin", pattern(5000, 3));
  write_bytes(t.path / "src/out.torrent", "older torrent");
  auto s = tc::create(req(t.path / "src", t.path / "src/out.torrent"));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  EXPECT_EQ(s->file_count, 2u);
  // The 13 bytes are the old text "older torrent". The output must therefore not be truncated or
  // replaced until hashing is done. The count of two also shows that no temporary file was listed
  // as content.
  EXPECT_EQ(s->total_bytes, 5000u + 13u);
  auto info = *decode_file(t.path / "src/out.torrent").find("info");
  EXPECT_EQ(listed_files(info).size(), 2u);
  EXPECT_TRUE(tmp_files(t.path / "src").empty());
}

TEST(CreatorContent, ParallelHashingMatchesSequentialByteForByte) {
  TestDir t;
  // Odd sizes so that pieces straddle files at changing offsets.
  const size_t sizes[] = {3 * kPiece + 12345, 1, 0, kPiece - 1, 777777, 5 * kPiece + 3};
  uint32_t seed = 10;
  for (size_t i = 0; i < std::size(sizes); ++i)
    write_bytes(t.path / "src" / ("f" + std::to_string(i)), pattern(sizes[i], seed++));
  std::string reference;
  // One thread comes first, so its result becomes the reference for the others.
  for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
    auto out = t.path / ("t" + std::to_string(threads) + ".torrent");
    tc::CreateHooks hooks;
    hooks.hash_threads = threads;
    auto s = tc::create(req(t.path / "src", out), hooks);
    ASSERT_TRUE(s.has_value()) << s.error().chain_text();
    // Only the info dictionary is compared. The creation date lies outside it and may differ from
    // run to run.
    const std::string info = b::encode(*decode_file(out).find("info"));
    if (reference.empty()) reference = info;
    EXPECT_EQ(info, reference) << threads << " threads";
  }
}

}  // namespace
