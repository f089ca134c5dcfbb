/*
 * Exercises three support helpers against fixed expectations: error text, file system operations
 * and random identifiers. The error cases render one error in two layouts and then wrap it in
 * further context. The file cases work inside a TestDir, and look at the directory afterwards as
 * well as at the returned result, so a stray temporary file counts as a failure. Identifiers are
 * random, so their shape and distinctness are tested instead of exact values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"
#include "test_dir.hpp"

using namespace velmora;

TEST(Error, ChainAndEngineTextLayouts) {
  struct Case {
    Error e;
    std::string chain, engine;
  } cases[] = {
      {Error("torrent 7 not found"), "torrent 7 not found", "torrent 7 not found"},
      {Error("error adding torrent", {"error decoding torrent"}), "error adding torrent: error decoding torrent",
       "error adding torrent\n\nCaused by:\n    error decoding torrent"},
      {Error("ctx", {"a", "b"}), "ctx: a: b", "ctx\n\nCaused by:\n    0: a\n    1: b"},
  };
  // A single cause is printed without a number, while two causes are numbered from 0. The chain
  // layout joins the same parts with ": " whatever their count.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.chain_text(), c.chain);
    EXPECT_EQ(c.e.engine_text(), c.engine);
  }
  // The old message moves to the front of the causes, ahead of those it already had, so the chain
  // reads from outermost to innermost.
  EXPECT_EQ(Error("inner", {"root"}).context("outer").chain_text(), "outer: inner: root");
}

TEST(Fs, CreateDirsMakesAncestorsAndAcceptsExisting) {
  TestDir d;
  auto deep = d.path / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_dirs(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(fs::create_dirs(deep));
  // A regular file in the way gives the system's text.
  std::ofstream(d.path / "file") << "x";
  auto r = fs::create_dirs(d.path / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
}

TEST(Fs, AtomicReplaceWritesAndLeavesNoTemp) {
  TestDir d;
  auto target = d.path / "x.json";
  std::ofstream(target) << "old";
  ASSERT_TRUE(fs::atomic_replace(target, "new bytes"));
  EXPECT_EQ(*fs::read_file(target), "new bytes");
  size_t entries = 0;
  // Only the count matters: a temporary file left beside the target would make it 2.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Fs, AtomicReplaceFailureKeepsTargetAndRemovesTemp) {
  TestDir d;
  auto target = d.path / "x.json";
  std::ofstream(target) << "old";
  // A folder where the target is: the rename fails after the temp file was written.
  auto dir_target = d.path / "dir";
  std::filesystem::create_directories(dir_target / "inner");
  // The third argument fixes the temporary file's path, so its removal can be checked by name.
  auto r = fs::atomic_replace(dir_target, "data", d.path / "dir.tmp");
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(d.path / "dir.tmp"));
  EXPECT_EQ(*fs::read_file(target), "old");
}

TEST(Fs, LossyUtf8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},
      {"trunc\xE2\x82", "trunc\xEF\xBF\xBD"},
      {"\xF0\x9F\x9A\xA2", "\xF0\x9F\x9A\xA2"},
      {"over\xC0\xAF", "over\xEF\xBF\xBD"},
  };
  // The last case turns the two bytes C0 AF into one replacement character, not two.
  for (auto& c : cases) EXPECT_EQ(fs::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Uuid, Version4Forms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = uuid_v4_simple();
    ASSERT_EQ(s.size(), 32u);
    // Index 12 holds the version digit and index 16 the variant, whose top two bits are 10, hence
    // 8, 9, a or b. In the hyphenated form two hyphens come before the version digit, which moves
    // it to index 14.
    EXPECT_EQ(s[12], '4');
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto h = uuid_v4_hyphenated();
  ASSERT_EQ(h.size(), 36u);
  EXPECT_EQ(h[8], '-');
  EXPECT_EQ(h[13], '-');
  EXPECT_EQ(h[14], '4');
  EXPECT_EQ(h[18], '-');
  EXPECT_EQ(h[23], '-');
}
