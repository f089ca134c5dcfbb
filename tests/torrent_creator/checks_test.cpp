// Request checks: paths, trackers, the JSON reader and writer, the bencoder, and the order and
// texts of every failure that happens before any content is hashed.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "helpers.hpp"

namespace {

// One input for tc::checked_path. The expected text spells out the label "Source" that the loop
// passes as the second argument, so changing that argument means changing every failing row.
struct PathCase {
  std::string path;
  std::string error;  // empty: accepted unchanged
};

// Two dots count as traversal only when they form a whole path component: "/a/..b/c.." is
// accepted, while "/a/b/.." is not. Repeated slashes do not hide a component, as "/a//..//b"
// shows, and neither "~/a" nor "./a" is expanded into an absolute path.
TEST(CreatorCheckedPath, AcceptsAbsolutePathsUnchangedAndRejectsTheRest) {
  const PathCase cases[] = {
      {"/a/b", ""},
      {"/a/./b//c/", ""},
      {"/a/..b/c..", ""},
      {"/", ""},
      {"a/b", "Source must be an absolute path"},
      {"", "Source must be an absolute path"},
      {"~/a", "Source must be an absolute path"},
      {"./a", "Source must be an absolute path"},
      {"/a/../b", "Source cannot contain parent traversal"},
      {"/a/b/..", "Source cannot contain parent traversal"},
      {"/../a", "Source cannot contain parent traversal"},
      {"/a//..//b", "Source cannot contain parent traversal"},
  };
  for (const auto& c : cases) {
    auto r = tc::checked_path(c.path, "Source");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path;
      // An accepted path comes back byte for byte. "/a/./b//c/" keeps its dot, its double slash
      // and its trailing slash, so callers must not expect a normalised path.
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().chain_text(), c.error) << c.path;
    }
  }
  // A second label shows that the start of the message comes from the argument and is not fixed
  // text.
  EXPECT_EQ(tc::checked_path("x", "Output").error().chain_text(), "Output must be an absolute path");
}

// One list of trackers with either the list that should remain or the failure text; kept is not
// looked at in rows that set error.
struct TrackerCase {
  const char* what;
  std::vector<std::string> input;
  std::vector<std::string> kept;  // when error is empty
  std::string error;
};

// Builds a URL of exactly n bytes. The prefix is 17 bytes, so n = 2048 appends 2031 letters. n
// must be at least 17: the subtraction is unsigned, and a smaller n wraps to a huge count that
// append refuses with an exception.
std::string url_of_length(size_t n) {
  std::string u = "http://t.example/";
  u.append(n - u.size(), 'a');
  return u;
}

TEST(CreatorNormalizeTrackers, Table) {
  const std::string scheme_error = "Trackers must use udp, http, or https URLs";
  // The two lists sit on either side of the limit of 64. The limit counts entries as given, before
  // blank ones are dropped: 65 empty strings fail, although nothing would remain of them, and 64
  // single spaces give an empty list.
  std::vector<std::string> blank65(65, ""), blank64(64, " ");
  std::vector<std::string> distinct64;
  // The entries must differ from one another, or the removal of duplicates would shrink the list
  // and the row could not show that 64 trackers survive.
  for (int i = 0; i < 64; ++i) distinct64.push_back("udp://t" + std::to_string(i) + ".example:6969");
  const TrackerCase cases[] = {
      {"blank lines, spaces around, duplicate",
       {"", "   ", "\t", "  http://t.example/announce  ", "http://t.example/announce"},
       {"http://t.example/announce"}, ""},
      {"unicode white space trimmed",
       {"\u00a0\u3000udp://t.example:6969/announce\u2003\n"}, {"udp://t.example:6969/announce"}, ""},
      {"kept as typed, not normalised", {"HTTP://T.Example:80/a"}, {"HTTP://T.Example:80/a"}, ""},
      {"case-differing duplicates both kept",
       {"http://t.example/A", "http://t.example/a"}, {"http://t.example/A", "http://t.example/a"}, ""},
      {"order kept", {"https://b.example/", "udp://a.example:1"}, {"https://b.example/", "udp://a.example:1"}, ""},
      {"empty list", {}, {}, ""},
      {"64 blank entries", blank64, {}, ""},
      {"64 entries", distinct64, distinct64, ""},
      {"65 blank entries", blank65, {}, "A torrent can contain at most 64 trackers"},
      {"2048 bytes", {"  " + url_of_length(2048) + " "}, {url_of_length(2048)}, ""},
      {"2049 bytes", {url_of_length(2049)}, {}, "A tracker URL is too long"},
      {"wss", {"wss://t.example/announce"}, {}, scheme_error},
      {"magnet", {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, {}, scheme_error},
      {"udp without //", {"udp:t.example:6969"}, {}, scheme_error},
      {"udp with empty host", {"udp:///announce"}, {}, scheme_error},
      {"udp with port but no host", {"udp://:6969"}, {}, "Invalid tracker URL: empty host"},
      {"bare host", {"tracker.example.com"}, {}, "Invalid tracker URL: relative URL without a base"},
      {"bad port", {"http://t.example:99999/announce"}, {}, "Invalid tracker URL: invalid port number"},
      {"stops at the first bad entry", {"http://ok.example/", "wss://x.example/", "bare"}, {}, scheme_error},
  };
  for (const auto& c : cases) {
    auto r = tc::normalize_trackers(c.input);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().chain_text();
      EXPECT_EQ(*r, c.kept) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().chain_text(), c.error) << c.what;
    }
  }
}

TEST(CreatorRequestJson, ReadsStrictlyAndNamesWhatIsWrong) {
  using nlohmann::json;
  struct Case {
    json in;
    std::string error;
  };
  // nlohmann turns a braced list of key and value pairs into an object and a list of plain strings
  // into an array, so trackers becomes an array of two. The blank entry must survive reading,
  // because the reader does not trim or drop anything.
  const json good = {{"sourcePath", "/s"}, {"outputPath", "/o.torrent"}, {"trackers", {"udp://a:1", ""}}};
  json extra = good;
  extra["publisher"] = 5;  // a key the reader does not know
  // Each failing row breaks one thing, so the table does not fix which fault wins when there are
  // several. Empty tracker lists are written as json::array() because empty braces would not make
  // an array. The "SourcePath" row shows that keys are matched with their case.
  const Case cases[] = {
      {good, ""},
      {extra, ""},
      {json::array(), "expected an object"},
      {{{"outputPath", "/o.torrent"}, {"trackers", json::array()}}, "missing key `sourcePath`"},
      {{{"sourcePath", "/s"}, {"trackers", json::array()}}, "missing key `outputPath`"},
      {{{"sourcePath", "/s"}, {"outputPath", "/o.torrent"}}, "missing key `trackers`"},
      {{{"sourcePath", 1}, {"outputPath", "/o.torrent"}, {"trackers", json::array()}}, "`sourcePath` must be a string"},
      {{{"sourcePath", "/s"}, {"outputPath", nullptr}, {"trackers", json::array()}}, "`outputPath` must be a string"},
      {{{"sourcePath", "/s"}, {"outputPath", "/o.torrent"}, {"trackers", "udp://a:1"}},
       "`trackers` must be an array of strings"},
      {{{"sourcePath", "/s"}, {"outputPath", "/o.torrent"}, {"trackers", {"udp://a:1", 2}}},
       "`trackers` must be an array of strings"},
      {{{"SourcePath", "/s"}, {"outputPath", "/o.torrent"}, {"trackers", json::array()}}, "missing key `sourcePath`"},
  };
  for (const auto& c : cases) {
    auto r = tc::request_from_json(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in.dump();
      // The accepted rows share the values of good, which is why the expectations can be
      // constants. A new accepted row has to carry the same three values or bring its own
      // expectations.
      EXPECT_EQ(r->source_path, "/s");
      EXPECT_EQ(r->output_path, "/o.torrent");
      EXPECT_EQ(r->trackers, (std::vector<std::string>{"udp://a:1", ""}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.in.dump();
      EXPECT_EQ(r.error().chain_text(), c.error) << c.in.dump();
    }
  }
}

// The text is compared, not a parsed object, because equality of objects would not show the key
// order. A plain nlohmann::json object dumps its keys sorted, which would put fileCount first. The
// total of 5000000000 does not fit in 32 bits and must still be printed in full.
TEST(CreatorSummaryJson, KeysInOrder) {
  tc::CreateTorrentSummary s{"/x/a.torrent", std::string(40, 'a'), 3, 5000000000ULL, 2097152, 2};
  EXPECT_EQ(tc::to_json(s).dump(),
            R"({"outputPath":"/x/a.torrent","infoHash":")" + std::string(40, 'a') +
                R"(","fileCount":3,"totalBytes":5000000000,"pieceLength":2097152,"trackerCount":2})");
}

TEST(CreatorBencode, EncodesSortedAndDecodesOnlyCanonicalForms) {
  namespace b = tc::bencode;
  // The keys are given out of order on purpose. Sorting is by raw bytes: "announce" goes before
  // the longer "announce-list", "piece length" before "pieces" because a space is less than 's',
  // and "\xff" last, which holds only if bytes compare as unsigned.
  b::Value v = b::Dict{{"pieces", "x"}, {"piece length", int64_t{-3}}, {"announce-list", b::List{"a"}},
                       {"announce", ""}, {"\xff", b::Dict{}}, {"info", b::Dict{{"a", int64_t{0}}}}};
  const std::string enc = b::encode(v);
  // The literal is split after \xff because the letters d and e are hex digits and would otherwise
  // be read as part of the escape.
  EXPECT_EQ(enc, "d8:announce0:13:announce-listl1:ae4:infod1:ai0ee12:piece lengthi-3e6:pieces1:x1:\xff" "dee");
  auto back = b::decode(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(b::encode(back->value), enc);
  // info_bytes is the encoded info value as it stands in the input, without its key.
  EXPECT_EQ(back->info_bytes, "d1:ai0ee");

  // Positions count from zero. In "d1:bi1e1:ai2ee" the first key and value fill bytes 1 to 6, so
  // the offending second key is reported at byte 7. Equal keys give the same error, so keys must
  // strictly increase. The 100 lists are all closed properly, which leaves depth as the only
  // fault.
  const std::pair<std::string, std::string> bad[] = {
      {"i01e", "non-canonical integer at byte 1"},
      {"i-0e", "non-canonical integer at byte 1"},
      {"ie", "invalid integer at byte 1"},
      {"d1:bi1e1:ai2ee", "dictionary keys out of order at byte 7"},
      {"d1:ai1e1:ai2ee", "dictionary keys out of order at byte 7"},
      {"di1ei2ee", "dictionary key is not a string at byte 1"},
      {"3:ab", "unexpected end of input at byte 4"},
      {"i1ei2e", "trailing data at byte 3"},
      {"l", "unexpected end of input at byte 1"},
      {"x", "invalid value type at byte 0"},
      {"", "unexpected end of input at byte 0"},
      {std::string(100, 'l') + std::string(100, 'e'), "nesting too deep at byte 65"},
  };
  for (const auto& [in, why] : bad) {
    auto r = b::decode(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().chain_text(), why) << in;
  }
}

// Every failure that comes before hashing, in the order the checks run.
TEST(CreatorCreate, ChecksRunInOrderWithTheirMessages) {
  TestDir t;
  const auto d = t.path;
  write_bytes(d / "file.bin", "content");
  // A source whose own name ends in .torrent can also be given as the output and still pass the
  // filename check, which is how the rows reach the check against replacing the source.
  write_bytes(d / "src.torrent", "a file named like a torrent");
  stdfs::create_directories(d / "empty");
  // Neither this folder nor only_link is empty, so both pass the empty-folder check and fail
  // later, when the walk finds no regular file in them.
  stdfs::create_directories(d / "only_subfolder/sub");
  stdfs::create_directories(d / "only_link");
  stdfs::create_symlink(d / "file.bin", d / "only_link/link");
  stdfs::create_directories(d / "dir.torrent");
  write_bytes(d / "dir.torrent/x", "x");
  // A plain open of a FIFO for reading waits for a writer, so this row would hang if the source
  // were opened before its type was checked.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  const std::string out = (d / "out.torrent").string();
  const std::string src = (d / "file.bin").string();
  const std::string okay = "udp://t.example:1";

  struct Case {
    std::string source, output;
    std::vector<std::string> trackers;
    std::string error;
  };
  const std::string D = d.string();
  // Rows with several faults fix the order. A missing source wins over a bad output folder,
  // filename and tracker; an empty folder wins over a wrong filename; a missing output folder wins
  // over a bad tracker. The suffix must be lower case, follow a non-empty stem and belong to a
  // valid UTF-8 name. Source and output are recognised as the same path despite extra slashes, a
  // "." component or a trailing slash.
  const Case cases[] = {
      {"rel/a", "rel/b.torrent", {}, "Source must be an absolute path"},
      {D + "/../x", "rel.torrent", {}, "Source cannot contain parent traversal"},
      {src, "out.torrent", {}, "Output must be an absolute path"},
      {src, D + "/a/../out.torrent", {}, "Output cannot contain parent traversal"},
      {D + "/missing", "/nope/x.txt", {"bad"}, "The selected source is not readable: No such file or directory"},
      {D + "/file.bin/x", out, {}, "The selected source is not readable: Not a directory"},
      {D + "/fifo", out, {}, "Select a regular file or folder"},
      {"/dev/null", out, {}, "Select a regular file or folder"},
      {D + "/empty", D + "/x.txt", {"bad"}, "The selected folder is empty"},
      {src, D + "/out.TORRENT", {}, "The output filename must end in .torrent"},
      {src, D + "/.torrent", {}, "The output filename must end in .torrent"},
      {src, D + "/out.torrent.bak", {}, "The output filename must end in .torrent"},
      {src, D + "/out", {}, "The output filename must end in .torrent"},
      {src, D + "/out.Torrent", {}, "The output filename must end in .torrent"},
      {src, D + "/\xff.torrent", {}, "The output filename must end in .torrent"},
      {D + "/src.torrent", D + "/src.torrent", {}, "The torrent file cannot replace its source"},
      {D + "/src.torrent", D + "//src.torrent", {}, "The torrent file cannot replace its source"},
      {D + "/src.torrent", D + "/./src.torrent", {}, "The torrent file cannot replace its source"},
      {D + "/dir.torrent", D + "/dir.torrent/", {}, "The torrent file cannot replace its source"},
      {D + "/dir.torrent/", D + "//dir.torrent", {}, "The torrent file cannot replace its source"},
      {src, D + "/nope/out.torrent", {"bad"}, "The output folder does not exist"},
      {src, D + "/file.bin/out.torrent", {}, "The output folder does not exist"},
      {src, out, std::vector<std::string>(65, okay), "A torrent can contain at most 64 trackers"},
      {src, out, {okay, "wss://t.example/"}, "Trackers must use udp, http, or https URLs"},
      {src, out, {"t.example"}, "Invalid tracker URL: relative URL without a base"},
      {D + "/only_subfolder", out, {}, "The selected folder does not contain any files"},
      {D + "/only_link", out, {}, "The selected folder does not contain any files"},
      {"/", out, {}, "Could not hash the selected content: cannot determine basename of /"},
      {"/.", out, {}, "Could not hash the selected content: cannot determine basename of /."},
  };
  for (const auto& c : cases) {
    auto r = tc::create({c.source, c.output, c.trackers});
    ASSERT_FALSE(r.has_value()) << c.source << " -> " << c.output;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.source << " -> " << c.output;
  }
  // Many rows use this output path, including those that fail on trackers or in the walk, so its
  // absence covers all of them at once.
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_TRUE(tmp_files(d).empty());
  // The file named like a torrent was never touched.
  EXPECT_EQ(slurp(d / "src.torrent"), "a file named like a torrent");
}

}  // namespace

namespace {

// Failures inside the content step carry the file and the reason after the step's message.
TEST(CreatorCreate, ContentFailuresNameTheFileAndTheReason) {
  TestDir t;
  // An older output is planted first, so that the end of the test can show that both failures
  // below leave it as it was.
  write_bytes(t.path / "out.torrent", "kept");
  write_bytes(t.path / "badname/ok.bin", "fine");
  // Neither byte can occur in UTF-8, and the message shows one U+FFFD for each. The valid ok.bin
  // beside it does not help: one bad name fails the whole folder and is not skipped.
  write_bytes(t.path / "badname/\xff\xfe.bin", "name is not UTF-8");
  auto r = tc::create(req(t.path / "badname", t.path / "out.torrent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(), "Could not hash the selected content: file name is not valid UTF-8: " +
                                        (t.path / "badname").string() + "/\uFFFD\uFFFD.bin");

  // A kernel file lists 4096 bytes and holds fewer: it "shrinks" between listing and reading.
  const stdfs::path shrinking = "/sys/devices/system/cpu/online";
  // The file may be absent, or report a small size, on some systems. The block is then skipped and
  // the test still passes, without covering a read that ends early.
  if (stdfs::exists(shrinking) && stdfs::file_size(shrinking) > 100) {
    r = tc::create(req(shrinking, t.path / "out.torrent"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(),
              "Could not hash the selected content: error reading \"" + shrinking.string() + "\": unexpected end of file");
  }
  EXPECT_EQ(slurp(t.path / "out.torrent"), "kept");
  EXPECT_TRUE(tmp_files(t.path).empty());
}

}  // namespace
