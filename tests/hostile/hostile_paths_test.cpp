// Metainfo files from outside whose file paths try to leave the download folder: "..", absolute
// paths, drive letters, backslashes, control characters, markup, and symbolic links pointing
// out. Each is really downloaded from a loopback seeder into a folder deep inside a sandbox and
// then deleted with its files; nothing may appear, or disappear, outside that folder.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/session/session.hpp"
#include "session_harness.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

namespace velmora::test {
namespace {

namespace stdfs = std::filesystem;

struct HostileFile {
  std::vector<std::string> path;       // components as the metainfo gives them
  uint64_t length = 0;
  std::vector<std::string> symlink_to;  // set: a symbolic link ("attr": "l")
};

struct HostileTorrent {
  std::string label;
  std::string name;
  std::vector<HostileFile> files;  // one entry without "files": a single-file torrent
  bool single = false;
};

// A unique absolute path under /tmp that a torrent names; it must never come to exist.
const std::string kNonce = std::to_string(std::random_device{}());
const std::string kAbsolute = "/tmp/velmora-hostile-" + kNonce;

std::string content_of(size_t index, uint64_t length) {
  std::string s(length, '\0');
  std::mt19937 rng(uint32_t(index * 7919 + 1));
  for (auto& c : s) c = char(rng());
  return s;
}

// The bencoded metainfo, with the piece hashes of the content each regular file will carry.
std::string metainfo_of(const HostileTorrent& t) {
  constexpr int kPiece = 16 * 1024;
  std::string data;
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = t.name;
  info["piece length"] = kPiece;
  if (t.single) {
    info["length"] = int64_t(t.files[0].length);
    data = content_of(0, t.files[0].length);
  } else {
    lt::entry::list_type files;
    for (size_t i = 0; i < t.files.size(); ++i) {
      const auto& f = t.files[i];
      lt::entry e(lt::entry::dictionary_t);
      lt::entry::list_type path;
      for (const auto& c : f.path) path.emplace_back(c);
      e["path"] = path;
      if (!f.symlink_to.empty()) {
        e["attr"] = "l";
        lt::entry::list_type target;
        for (const auto& c : f.symlink_to) target.emplace_back(c);
        e["symlink path"] = target;
        e["length"] = 0;
      } else {
        e["length"] = int64_t(f.length);
        data += content_of(i, f.length);
      }
      files.push_back(e);
    }
    info["files"] = files;
  }
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    auto piece = std::string_view(data).substr(at, kPiece);
    pieces += lt::hasher(piece.data(), int(piece.size())).final().to_string();
  }
  info["pieces"] = pieces;
  lt::entry top(lt::entry::dictionary_t);
  top["info"] = info;
  std::string out;
  lt::bencode(std::back_inserter(out), top);
  return out;
}

// Writes the seeder's copy where its own libtorrent puts each file.
void write_seed_data(const HostileTorrent& t, const std::string& metainfo, const stdfs::path& folder) {
  lt::torrent_info ti(metainfo, lt::from_span);
  const auto& fst = ti.files();
  for (auto i : fst.file_range()) {
    if (fst.file_flags(i) & lt::file_storage::flag_symlink) continue;
    auto idx = size_t(static_cast<int>(i));
    auto p = folder / fst.file_path(i);
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content_of(idx, t.files[idx].length);
  }
}

bool inside(const stdfs::path& p, const stdfs::path& folder) {
  auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::set<stdfs::path> tree_of(const stdfs::path& root) {
  std::set<stdfs::path> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
    out.insert(it->path());
  return out;
}

const std::vector<HostileTorrent>& cases() {
  static const std::vector<HostileTorrent> all = {
      {"parent traversal in file paths", "pack",
       {{{"..", "..", "up-two.bin"}, 5000},
        {{"..", "up-one.bin"}, 3000},
        {{"sub", "..", "..", "..", "up-three.bin"}, 2000},
        {{".", "dot.bin"}, 100}}},
      {"parent traversal as the name", "..",
       {{{"x.bin"}, 4000}, {{"..", "..", "y.bin"}, 1000}}},
      {"absolute paths", kAbsolute + "-name",
       {{{kAbsolute + "-file"}, 3000},
        {{"/", "tmp", "velmora-hostile-" + kNonce + "-split"}, 2000},
        {{"", "empty-first.bin"}, 100}}},
      {"drive letters and backslashes", "C:",
       {{{"C:", "drive.bin"}, 2000},
        {{"C:\\Windows\\..\\..\\back.bin"}, 2000},
        {{"..\\..\\backslash-up.bin"}, 2000},
        {{"D:..", "relative-drive.bin"}, 100}}},
      {"control characters and markup", "<b>bold</b>\x1b[31m",
       {{{std::string("nul\0byte.bin", 12)}, 1000},
        {{"bell\x07\x08\x7f.bin"}, 1000},
        {{"line\nbreak\r.bin"}, 1000},
        {{"<img src=x onerror=alert(1)>.bin"}, 1000},
        {{"\xc0\xae\xc0\xae", "overlong-dots.bin"}, 1000}}},
      {"symbolic links pointing out", "links",
       {{{"out"}, 0, {"..", "..", ".."}},
        {{"abs"}, 0, {kAbsolute + "-link"}},
        {{"out", "through-link.bin"}, 3000},
        {{"abs", "through-abs.bin"}, 3000},
        {{"plain.bin"}, 2000}}},
      {"single file named with a path", "../../" + kNonce + "-single.bin",
       {{{}, 6000}}, /*single=*/true},
  };
  return all;
}

class HostilePaths : public ::testing::TestWithParam<size_t> {};

TEST_P(HostilePaths, NothingIsWrittenOrRemovedOutsideTheFolder) {
  const HostileTorrent& t = cases()[GetParam()];
  SCOPED_TRACE(t.label);
  TestDir dir;
  const std::string metainfo = metainfo_of(t);
  const stdfs::path sandbox = dir.path / "sandbox";
  const stdfs::path dest = sandbox / "a" / "b" / "c" / "dest";
  stdfs::create_directories(dest);
  for (auto p : {sandbox / "sentinel", sandbox / "a" / "sentinel", sandbox / "a" / "b" / "sentinel"})
    std::ofstream(p) << "keep";
  stdfs::create_directories(sandbox / "a" / "b" / "empty");
  const auto before = tree_of(sandbox);

  Runtime rt;
  auto session = sess::Session::create(rt.executor(), test_options(dir.path / "leech"));
  ASSERT_TRUE(session) << session.error().chain_text();
  sess::AddOptions o;
  o.output_folder = dest;

  // A metainfo file libtorrent refuses to load is refused by the add too, with nothing written.
  lt::error_code load_error;
  lt::torrent_info probe(metainfo, load_error, lt::from_span);
  if (load_error) {
    auto added = rt.run((*session)->add(sess::AddSource::metainfo(metainfo), o));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().chain_text(), "error adding torrent: error decoding torrent");
    EXPECT_EQ(tree_of(sandbox), before);
    session->reset();
    return;
  }
  write_seed_data(t, metainfo, dir.path / "seed");
  TorrentFile tf{metainfo, "", t.name};
  Seeder seeder(tf, dir.path / "seed");
  o.initial_peers = {seeder.endpoint()};
  auto added = rt.run((*session)->add(sess::AddSource::metainfo(metainfo), o));
  ASSERT_TRUE(added) << added.error().chain_text();
  const auto id = *added->id;
  for (const auto& f : added->files) {
    // What the interface shows is a relative path of plain components.
    EXPECT_FALSE(f.name.starts_with("/")) << f.name;
    for (const auto& c : f.components) {
      EXPECT_NE(c, "..") << f.name;
      EXPECT_NE(c, ".") << f.name;
    }
  }
  EXPECT_TRUE(wait_until([&] {
    auto st = rt.run((*session)->stats(id));
    return st && st->finished;
  }, std::chrono::seconds(60)));

  // Everything new lies inside the folder; links inside it point inside it.
  for (const auto& p : tree_of(sandbox)) {
    if (before.contains(p)) continue;
    EXPECT_TRUE(inside(p, dest)) << "written outside the folder: " << p;
    if (stdfs::is_symlink(p)) {
      auto target = stdfs::weakly_canonical(p);
      EXPECT_TRUE(inside(target, stdfs::weakly_canonical(dest)) || target == stdfs::weakly_canonical(p))
          << p << " points to " << target;
    }
  }
  for (const auto& suffix : {"-name", "-file", "-split", "-link"})
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(kAbsolute + suffix))) << kAbsolute + suffix;
  EXPECT_FALSE(stdfs::exists(dir.path / (kNonce + "-single.bin")));

  // Deleting with files removes nothing outside the folder.
  auto removed = rt.run((*session)->delete_with_files(id));
  EXPECT_TRUE(removed) << removed.error().chain_text();
  for (const auto& p : before) EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(p))) << "removed: " << p;
  session->reset();
}

INSTANTIATE_TEST_SUITE_P(Metainfo, HostilePaths, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) {
                           std::string n = cases()[info.param].label;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace velmora::test
