// Pure parts of streaming: range decisions, the media type table, answer headers, token checks,
// the pieces asked for first when playback starts.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/stream/media_types.hpp"
#include "engine/stream/openings.hpp"
#include "media_stream/handlers.hpp"

namespace ms = velmora::media_stream;
namespace ses = velmora::engine::stream;

namespace {

// One row of the range table. A header of nullopt means the request carried no Range at all, which
// is not the same as an empty string: the first gets the whole file, the second is refused. A want
// of nullopt means no range can be given.
struct RangeRow {
  const char* name;
  std::optional<std::string> header;
  uint64_t length;
  std::optional<ms::ByteRange> want;
};

// Walks the fields in the order they were added, so comparing the result with a vector checks the
// order and also that no further header is present.
std::vector<std::string> header_names(const ms::StringResponse& r) {
  std::vector<std::string> out;
  for (const auto& f : r) out.emplace_back(f.name_string());
  return out;
}

}  // namespace

TEST(RequestedRange, Table) {
  // Without its last byte this would be a well-formed header, so the refusal is down to that byte
  // alone.
  const std::string high_byte = std::string("bytes=0-1") + static_cast<char>(0x80);
  // A ByteRange here is first byte, last byte (inclusive) and status. The status is 200 without a
  // header and 206 with one, even when the range covers the whole file. For 1000 bytes,
  // "bytes=-100" starts at 1000 - 100 = 900 and ends at 999, and an end past the file is clipped
  // to 999. An empty file has no last byte to name, so it gives nullopt with or without a header.
  const std::vector<RangeRow> rows = {
      {"no header", std::nullopt, 1000, ms::ByteRange{0, 999, 200}},
      {"open from zero", "bytes=0-", 1000, ms::ByteRange{0, 999, 206}},
      {"closed", "bytes=100-199", 1000, ms::ByteRange{100, 199, 206}},
      {"end clipped", "bytes=900-5000", 1000, ms::ByteRange{900, 999, 206}},
      {"suffix", "bytes=-100", 1000, ms::ByteRange{900, 999, 206}},
      {"suffix longer than file", "bytes=-5000", 1000, ms::ByteRange{0, 999, 206}},
      {"leading plus", "bytes=+5-9", 1000, ms::ByteRange{5, 9, 206}},
      {"suffix zero", "bytes=-0", 1000, std::nullopt},
      {"start at length", "bytes=1000-", 1000, std::nullopt},
      {"end before start", "bytes=5-4", 1000, std::nullopt},
      {"two ranges", "bytes=0-1,5-6", 1000, std::nullopt},
      {"capital unit", "Bytes=0-1", 1000, std::nullopt},
      {"space after equals", "bytes= 0-1", 1000, std::nullopt},
      {"not a number", "bytes=abc-", 1000, std::nullopt},
      {"other unit", "items=0-1", 1000, std::nullopt},
      {"empty value", "", 1000, std::nullopt},
      {"byte above 0x7E", high_byte, 1000, std::nullopt},
      {"zero-length file, no header", std::nullopt, 0, std::nullopt},
      {"zero-length file, with header", "bytes=0-", 0, std::nullopt},
      // Further edges of the same rules.
      {"no dash", "bytes=5", 1000, std::nullopt},
      {"dash only", "bytes=-", 1000, std::nullopt},
      {"two plus signs", "bytes=++5-9", 1000, std::nullopt},
      {"minus sign", "bytes=-5-9", 1000, std::nullopt},
      {"overflow", "bytes=18446744073709551616-", 1000, std::nullopt},
      {"largest u64 end clips", "bytes=0-18446744073709551615", 1000, ms::ByteRange{0, 999, 206}},
      {"last byte", "bytes=999-999", 1000, ms::ByteRange{999, 999, 206}},
      {"tab is allowed but not a digit", "bytes=\t0-1", 1000, std::nullopt},
      {"one-byte file", "bytes=-1", 1, ms::ByteRange{0, 0, 206}},
  };
  for (const auto& row : rows) {
    std::optional<std::string_view> h;
    // Assigned only when the row has a header, so that a missing one stays nullopt instead of
    // turning into an empty view. The view points into the row, which outlives the call.
    if (row.header) h = *row.header;
    EXPECT_EQ(ms::requested_range(h, row.length), row.want) << row.name;
  }
}

TEST(ParseU64, AcceptsOnlyPlainDecimal) {
  EXPECT_EQ(ms::parse_u64("0"), 0u);
  EXPECT_EQ(ms::parse_u64("+7"), 7u);
  EXPECT_EQ(ms::parse_u64("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one more than UINT64_MAX and must be refused, not wrapped to 0. The
  // rows with spaces, a minus sign or trailing letters are ones strtoull would accept in part or
  // in full, so it cannot simply stand in for this parser.
  for (const char* bad : {"", "+", "18446744073709551616", " 1", "1 ", "-1", "0x10", "1e3", "abc"})
    EXPECT_FALSE(ms::parse_u64(bad)) << bad;
}

TEST(TokenMatches, SameAsByteComparison) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(ms::token_matches(token, token));
  EXPECT_FALSE(ms::token_matches(token.substr(0, 31), token));  // prefix
  EXPECT_FALSE(ms::token_matches(token + "0", token));
  EXPECT_FALSE(ms::token_matches("", token));
  // Changes one position at a time, so a comparison that skipped an index would fail here with
  // that index in the message.
  for (size_t i = 0; i < token.size(); ++i) {
    std::string t = token;
    // The replacement has to differ from what it replaces. Writing 'f' everywhere would leave
    // positions 15 and 31 as they were, and the token would still match.
    t[i] = t[i] == 'f' ? 'e' : 'f';
    EXPECT_FALSE(ms::token_matches(t, token)) << i;
  }
  // The same hexadecimal value in capitals is a different string of bytes, so it must not match.
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(ms::token_matches(upper, token));
}

TEST(Answers, ErrorResponseHeadersInOrder) {
  auto r = ms::error_response(boost::beast::http::status::not_found, "Media stream not found");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), "Media stream not found");
  EXPECT_EQ(header_names(r),
            (std::vector<std::string>{"Content-Type", "Content-Length", "Access-Control-Allow-Origin",
                                      "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}));
  EXPECT_EQ(r[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  // The length of the body: "Media stream not found" is 22 characters. Changing the text above
  // means changing this number too.
  EXPECT_EQ(r[boost::beast::http::field::content_length], "22");
  EXPECT_EQ(r[boost::beast::http::field::access_control_allow_methods], "GET, HEAD, OPTIONS");
  EXPECT_EQ(r[boost::beast::http::field::access_control_allow_headers], "Range");

  // A 204 answer has no body, so the list below has neither Content-Type nor Content-Length, only
  // the three access-control headers.
  auto p = ms::preflight();
  EXPECT_EQ(p.result_int(), 204);
  EXPECT_TRUE(p.body().empty());
  EXPECT_EQ(header_names(p), (std::vector<std::string>{"Access-Control-Allow-Origin",
                                                       "Access-Control-Allow-Methods",
                                                       "Access-Control-Allow-Headers"}));
}

TEST(MediaTypes, PlayerRowsTakePrecedence) {
  const std::map<std::string, std::optional<std::string>> rows = {
      {"aac", "audio/aac"},        {"aiff", "audio/aiff"},          {"alac", std::nullopt},
      {"flac", "audio/flac"},      {"m4a", "audio/m4a"},            {"mp3", "audio/mpeg"},
      {"oga", "audio/ogg"},        {"ogg", "audio/ogg"},            {"opus", "audio/ogg"},
      {"wav", "audio/wav"},        {"m4v", "video/x-m4v"},          {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},  {"mp4", "video/mp4"},            {"ogv", "video/ogg"},
      {"webm", "video/webm"},      {"srt", "application/x-subrip"}, {"vtt", "text/vtt"},
  };
  for (const auto& [ext, type] : rows) {
    // Each row is looked up in lower and upper case, since file names come in both.
    std::string upper = ext;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& e : {ext, upper}) {
      auto got = ses::media_type_for_extension(e);
      // Turned into an optional string so that an extension without a type, such as alac, compares
      // equal to the nullopt in its row.
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, type) << e;
    }
  }
}

// Only what follows the last dot of the last path component counts. In "dir.mp4/README" the dot
// belongs to the directory, "trailing." has nothing after its dot, and "a.tar.gz" is looked up as
// gz.
TEST(MediaTypes, ByName) {
  EXPECT_EQ(ses::media_type_for_name("Show/S01E01.Final.MKV"), "video/x-matroska");
  EXPECT_EQ(ses::media_type_for_name("dir.mp4/README"), std::nullopt);
  EXPECT_EQ(ses::media_type_for_name("noextension"), std::nullopt);
  EXPECT_EQ(ses::media_type_for_name("trailing."), std::nullopt);
  EXPECT_EQ(ses::media_type_for_name("a.tar.gz"), "application/gzip");
}

// The player's list decides what is playable, not the system's types: an AVI has a video type
// but is not offered, an ALAC file has none but is.
TEST(MediaTypes, PlayableByThePlayersList) {
  using K = ses::MediaKind;
  // Kind and playable are separate answers: a subtitle has a kind but is not playable. A bare
  // "mp4" has no dot, so it is a name without an extension.
  const struct {
    const char* name;
    std::optional<K> kind;
    bool playable;
  } rows[] = {
      {"Show/S01E01.Final.MKV", K::video, true}, {"a/b.mp3", K::audio, true},     {"lossless.alac", K::audio, true},
      {"subs/en.SRT", K::subtitle, false},       {"clip.avi", std::nullopt, false}, {"noextension", std::nullopt, false},
      {"mp4", std::nullopt, false},              {"dir.mp4/README", std::nullopt, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ses::media_kind_for_name(r.name), r.kind) << r.name;
    EXPECT_EQ(ses::is_playable(r.name), r.playable) << r.name;
  }
  // Shows that the AVI row above is refused although a type is known for it.
  EXPECT_TRUE(ses::media_type_for_name("clip.avi"));
}

// Every extension of the system list resolves to the first type listed for it, unless a player row
// overrides it: checks the generator's parsing and that the compiled table is searchable.
TEST(MediaTypes, CoversTheSystemList) {
  std::ifstream in("/etc/mime.types");
  ASSERT_TRUE(in) << "the media-types package provides /etc/mime.types";
  const std::map<std::string, std::string> overrides = {
      {"aac", "audio/aac"}, {"aiff", "audio/aiff"}, {"m4a", "audio/m4a"}, {"wav", "audio/wav"},
      {"m4v", "video/x-m4v"}, {"srt", "application/x-subrip"}, {"mp3", "audio/mpeg"}};
  // Filled with emplace, which leaves an existing key alone, so an extension listed under several
  // types keeps the first.
  std::map<std::string, std::string> first;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    words >> type;
    // A type listed without extensions adds nothing.
    while (words >> ext) {
      // Lowercased before insertion so that spellings differing only in case share one key. The
      // count compared below depends on this.
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      first.emplace(ext, type);
    }
  }
  // Stops the test if little was read, because the loop below would pass over an empty map without
  // checking anything.
  ASSERT_GT(first.size(), 1000u);
  // Equal counts also rule out surplus entries: an extension known only to the player must not
  // raise this number.
  EXPECT_EQ(ses::media_type_count(), first.size());
  for (const auto& [ext, type] : first) {
    auto want = overrides.count(ext) ? overrides.at(ext) : type;
    auto got = ses::media_type_for_extension(ext);
    ASSERT_TRUE(got) << ext;
    EXPECT_EQ(*got, want) << ext;
  }
}

TEST(OpeningDeadlines, TheFirstMiBInFileOrder) {
  using PD = ses::PieceDeadline;
  constexpr int64_t KiB = 1024, MiB = 1024 * KiB;
  // `count` pieces from `first`, a tenth of a second apart
  auto steps = [](int first, int count) {
    std::vector<PD> out;
    for (int i = 0; i < count; ++i) out.push_back({first + i, i * 100});
    return out;
  };
  // The offset is where the file starts within the torrent, so the wanted piece numbers count from
  // the start of the torrent, not of the file.
  struct Row {
    const char* name;
    int64_t offset, length;
    int piece_length;
    std::vector<PD> want;
  };
  // Two limits apply, one MiB and eight pieces. With 16 KiB pieces a MiB would be 64 pieces, so
  // the second limit cuts it to 8. A file at 3 MiB + 10 has a first MiB that ends 10 bytes into
  // piece 4, hence pieces 3 and 4. The last file runs from 512 to 812 KiB, which touches pieces 2
  // and 3.
  const std::vector<Row> rows = {
      {"empty file", 0, 0, 256 * KiB, {}},
      {"inside one piece", 100, 50, 16 * KiB, {{0, 0}}},
      {"2 MiB pieces: the first only", 0, 5 * MiB, 2 * static_cast<int>(MiB), {{0, 0}}},
      {"256 KiB pieces: four", 0, 100 * MiB, 256 * KiB, {{0, 0}, {1, 100}, {2, 200}, {3, 300}}},
      {"16 KiB pieces: at most eight", 0, 100 * MiB, 16 * KiB, steps(0, 8)},
      {"file after another: torrent-wide pieces, the first MiB spans two", 3 * MiB + 10, 10 * MiB,
       static_cast<int>(MiB), {{3, 0}, {4, 100}}},
      {"file shorter than a MiB", 512 * KiB, 300 * KiB, 256 * KiB, {{2, 0}, {3, 100}}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ses::opening_deadlines(r.offset, r.length, r.piece_length), r.want) << r.name;
}

namespace {

// A torrent of `files` (path, size) in pieces of `piece_length`, its hashes made up.
lt::torrent_info torrent_of(const std::vector<std::pair<std::string, int64_t>>& files, int piece_length) {
  lt::file_storage fs;
  for (const auto& [path, size] : files) fs.add_file(path, size);
  // With v1_only the files lie back to back without padding, and the offsets worked out in the
  // tests rely on that. The constructor also sets the piece length and count in fs, so
  // piece_range() below is of use only after this line.
  lt::create_torrent ct(fs, piece_length, lt::create_torrent::v1_only);
  // The literal is exactly 20 characters, the size of a SHA-1 hash.
  for (const lt::piece_index_t p : fs.piece_range()) ct.set_hash(p, lt::sha1_hash("01234567890123456789"));
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return lt::torrent_info(buf, lt::from_span);
}

}  // namespace

TEST(MediaOpenings, TheFirstMiBOfEachSelectedPlayableFile) {
  constexpr int64_t KiB = 1024, MiB = 1024 * KiB;
  const auto on = lt::default_priority, off = lt::dont_download;
  auto range = [](int first, int last) {
    std::vector<int> out;
    for (int p = first; p <= last; ++p) out.push_back(p);
    return out;
  };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 256 KiB pieces: a MiB is four of them. Files start at 0, 3 MiB + 100 and 5 MiB + 100 + 4 MiB.
  const auto ti = torrent_of({{"T/Movie.MKV", 3 * MiB + 100}, {"T/notes.txt", 4 * MiB}, {"T/Song.mp3", 2 * MiB},
                              {"T/cover.jpg", 300 * KiB}}, 256 * KiB);
  // Priorities are matched to files by position, in the order the files were added.
  struct Row {
    const char* name;
    std::vector<lt::download_priority_t> priorities;
    std::vector<int> want;
  };
  // The MP3's first MiB ends 100 bytes into piece 32, so it needs five pieces where the video,
  // which starts on a piece boundary, needs four.
  const std::vector<Row> rows = {
      {"all selected: video and audio, not text or image", {on, on, on, on},
       join(range(0, 3), range(28, 32))},  // the MP3 starts inside piece 28 (7 MiB + 100)
      {"an unselected video is left alone", {off, on, on, on}, range(28, 32)},
      {"no priorities given: every file counts", {}, join(range(0, 3), range(28, 32))},
      {"nothing playable selected", {off, on, off, on}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(ses::media_openings(ti, r.priorities), r.want) << r.name;

  // Files sharing a piece name it once; a file smaller than a piece gives its one piece.
  const auto small = torrent_of({{"A/a.ogg", 100 * KiB}, {"A/b.flac", 100 * KiB}, {"A/c.wav", 100 * KiB}}, 256 * KiB);
  // The files cover 0-100, 100-200 and 200-300 KiB. All three touch piece 0, and the last crosses
  // the boundary at 256 KiB into piece 1.
  EXPECT_EQ(ses::media_openings(small, {}), range(0, 1));
}
