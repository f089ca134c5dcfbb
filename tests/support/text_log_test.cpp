// The shared small helpers: UTF-8 decoding and trimming, percent-decoding, desktop-entry quoting,
// error codes through context, and the log's line format and rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "support/desktop_entry.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "test_dir.hpp"

using namespace velmora;

namespace {

// A file that cannot be opened reads as an empty string, so a check that the text is not empty
// also shows that the file exists.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Text, Utf8ValidityFollowsTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},            // été
      {"\xE2\x82\xAC", true},                 // €
      {"\xF0\x9F\x8E\xAC", true},             // 🎬
      {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
      {"\xC0\xA0", false},                    // overlong space
      {"\xE0\x80\xAF", false},                // overlong '/'
      {"\xED\xA0\x80", false},                // a surrogate
      {"\xF4\x90\x80\x80", false},            // past U+10FFFF
      {"\xE2\x82", false},                    // cut short
      {"\x80", false},                        // stray continuation byte
      {"ok\xFF", false},
  };
  // PrintToString escapes the raw bytes, which keeps a failure message readable when the input is
  // malformed.
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, TrimsUnicodeWhiteSpaceButNotMalformedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  magnet:?xt=1 \t\n", "magnet:?xt=1"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8", "name"},  // NBSP, ideographic space, line separator
      {"\xC0\xA0name", "\xC0\xA0name"},                    // an overlong space is not a space
      {"   ", ""},
      {"inner  space", "inner  space"},
  };
  // White space is recognised by decoded code point, so C0 A0 at the start stays although a lax
  // decoder would read it as a space. Inner runs are left alone, and a string of nothing but
  // spaces becomes empty.
  for (const auto& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, PercentDecodingKeepsWhatIsNotAnEscape) {
  EXPECT_EQ(text::percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(text::percent_decode("100%"), "100%");
  // Neither escape has two hex digits after its '%', so both stay as written and nothing is
  // dropped. A '+' becomes a space only when the second argument asks for it, as the last two
  // lines show.
  EXPECT_EQ(text::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(text::percent_decode("a+b"), "a+b");
  EXPECT_EQ(text::percent_decode("a+b", true), "a b");
}

TEST(DesktopEntry, ExecArgumentIsQuotedThenKeyFileEscaped) {
  EXPECT_EQ(desktop_entry::exec_quote("/usr/bin/app"), "\"/usr/bin/app\"");
  EXPECT_EQ(desktop_entry::exec_quote("/a b/100%/x"), "\"/a b/100%%/x\"");
  // Two layers of escaping apply in order. The argument quoting turns $ into \$, then the key file
  // escaping doubles that backslash, giving \\$. A backslash in the input is doubled by each layer
  // and ends up as four. A percent sign is doubled instead, as the line above shows.
  EXPECT_EQ(desktop_entry::exec_quote(R"(/we$ird "q" \b`)"), R"("/we\\$ird \\"q\\" \\\\b\\`")");
}

TEST(Error, CodeSurvivesContextAndSystemErrorsAreIo) {
  Error missing(ErrorCode::not_found, "torrent 3 not found");
  // Wrapping puts a new message in front but keeps the code, so callers can still branch on
  // not_found after context was added.
  EXPECT_TRUE(missing.context("error pausing torrent").is(ErrorCode::not_found));
  EXPECT_EQ(missing.context("error pausing torrent").chain_text(), "error pausing torrent: torrent 3 not found");
  EXPECT_TRUE(system_error(ENOENT).is(ErrorCode::io));
  EXPECT_TRUE(Error("plain").is(ErrorCode::unspecified));
}

TEST(Log, OneLinePerEventAndRotationKeepsTheLogBounded) {
  TestDir dir;
  const auto file = dir.path / "logs" / "app.log";
  // The logs folder does not exist yet, so opening has to create it. 300 is the cap in bytes that
  // each file is held to below.
  ASSERT_TRUE(log::open_file(file, 300));
  log::info("test", "first\nevent");
  log::debug("test", "dropped below the level");
  // The log is still open here, so an event must be readable in the file as soon as the logging
  // call returns.
  std::string text = read_all(file);
  // The line break inside the message is written as a backslash and an n, which keeps one event on
  // one line.
  EXPECT_NE(text.find(" INFO  test: first\\nevent\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // Past the cap the file starts again and the previous one becomes NAME.1.
  for (int i = 0; i < 20; ++i) log::warn("test", "line " + std::to_string(i));
  log::close_file();
  const std::string current = read_all(file), previous = read_all(file.string() + ".1");
  EXPECT_LE(current.size(), 300u);
  EXPECT_LE(previous.size(), 300u);
  // The newest event has to be in the current file, not in the rotated one.
  EXPECT_NE(current.find("line 19"), std::string::npos);
  EXPECT_FALSE(previous.empty());
}

}  // namespace
