// Source and destination checks, in the order inspect and add run them.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/validate_source.hpp"
#include "test_dir.hpp"

namespace velmora::engine {
namespace {

const std::string kHash = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
// Built from kHash, so it must stay below it: constants in one file are initialized in the order
// they are written.
const std::string kMagnet = "magnet:?xt=urn:btih:" + kHash;

// A magnet link padded with a display name up to exactly `bytes` bytes.
std::string magnet_of_size(size_t bytes) {
  std::string m = kMagnet + "&dn=";
  // `bytes` must not be less than the 64 bytes already there (60 for the link, 4 for "&dn="), or
  // the unsigned subtraction wraps around. For 16384 it appends 16320 letters.
  m.append(bytes - m.size(), 'a');
  return m;
}

// A sparse file of the given size; returns its path.
std::string make_file(const TestDir& dir, const std::string& name, off_t size) {
  std::string path = (dir.path / name).string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // ftruncate sets the size without writing data, which keeps the 10 MB cases cheap. The content
  // reads as zeros, which is enough because these checks accept such a file without parsing it.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// What inspect and add check before touching the engine: the source, then the destination.
std::string check(const TorrentSource& source, const std::string& destination) {
  // Returns at the first failure, so the destination is looked at only once the source has passed.
  if (auto ok = validate_source(source); !ok) return ok.error().chain_text();
  if (auto ok = check_destination(destination); !ok) return ok.error().chain_text();
  return "ok";
}

// The value is a function because a file path is known only once the case's own directory exists.
struct Case {
  const char* name;
  SourceKind kind;
  std::function<std::string(const TestDir&)> value;
  std::string destination;
  std::string expected;  // chain text, or "ok"
};

// One table for both checks; each row gives the exact message, since the order of the checks
// decides which one appears when several things are wrong.
TEST(ValidateSource, SourcesAndDestinationsInOrder) {
  // Ignores the directory and returns the text as given, which also serves the File rows that need
  // a fixed path.
  auto magnet = [](std::string v) { return [v](const TestDir&) { return v; }; };
  auto file = [](std::string name, off_t size) {
    // Captures by copy, because the returned function runs long after `name` and `size` have gone
    // out of scope.
    return [name, size](const TestDir& d) { return make_file(d, name, size); };
  };
  const std::string dest = "/srv/downloads";
  // The limit of 16384 bytes applies before trimming: 16383 bytes plus two spaces make 16385 and
  // are refused, though the trimmed link would fit.
  const std::string too_long = "Magnet link is too long";
  const std::string no_xt = "Magnet link must contain an xt info hash";
  // Covers a relative path as well as a wrong extension. The extension is case-sensitive, and a
  // file called just ".torrent" counts as having none.
  const std::string bad_path = "Select an absolute .torrent file path";
  // The limit is 10 * 1024 * 1024 = 10485760 bytes, and a file of exactly that size still passes.
  const std::string too_big = "Torrent metadata exceeds the 10 MB safety limit";
  // Strings with a NUL inside are built with an explicit length (11 and 7), as they would
  // otherwise end at the NUL. In destinations only a component that is exactly ".." is refused, so
  // "..hidden" passes, and a relative path is reported before any "..".
  const std::vector<Case> cases = {
      {"magnet of exactly 16384 bytes", SourceKind::Magnet, magnet(magnet_of_size(16384)), dest, "ok"},
      {"16385 bytes by trailing spaces", SourceKind::Magnet, magnet(magnet_of_size(16383) + "  "), dest, too_long},
      {"16385 bytes", SourceKind::Magnet, magnet(magnet_of_size(16385)), dest, too_long},
      {"leading and trailing white space", SourceKind::Magnet, magnet(" \t\u00a0" + kMagnet + "\u3000\n"), dest, "ok"},
      {"display name only", SourceKind::Magnet, magnet("magnet:?dn=ubuntu.iso"), dest, no_xt},
      {"https with xt", SourceKind::Magnet, magnet("https://example.org/?xt=urn:btih:" + kHash), dest, no_xt},
      {"plain words", SourceKind::Magnet, magnet("just some words"), dest,
       "Invalid magnet link: relative URL without a base"},
      {"empty text", SourceKind::Magnet, magnet("   "), dest, "Invalid magnet link: relative URL without a base"},
      {"upper-case scheme", SourceKind::Magnet, magnet("MAGNET:?xt=urn:btih:" + kHash), dest, "ok"},
      {"empty xt is left to the engine", SourceKind::Magnet, magnet("magnet:?xt="), dest, "ok"},
      {"xt name percent-encoded", SourceKind::Magnet, magnet("magnet:?x%74=urn:btih:" + kHash), dest, "ok"},
      {"xt with a suffix is another name", SourceKind::Magnet, magnet("magnet:?xt.1=urn:btih:" + kHash), dest, no_xt},
      {"xt in the fragment only", SourceKind::Magnet, magnet("magnet:?dn=x#xt=urn:btih:" + kHash), dest, no_xt},
      {"file of exactly 10485760 bytes", SourceKind::File, file("exact.torrent", 10485760), dest, "ok"},
      {"file of 10485761 bytes", SourceKind::File, file("big.torrent", 10485761), dest, too_big},
      {"relative file path", SourceKind::File, magnet("downloads/a.torrent"), dest, bad_path},
      {"upper-case extension", SourceKind::File, file("UPPER.TORRENT", 10), dest, bad_path},
      {"no extension", SourceKind::File, file("noext", 10), dest, bad_path},
      {"dot-file named .torrent", SourceKind::File, file(".torrent", 10), dest, bad_path},
      {"other extension", SourceKind::File, file("a.torrent.txt", 10), dest, bad_path},
      {"missing file", SourceKind::File, [](const TestDir& d) { return (d.path / "gone.torrent").string(); }, dest,
       "Torrent file is not readable: No such file or directory"},
      {"NUL inside the path", SourceKind::File,
       [](const TestDir& d) { return make_file(d, "a", 10) + std::string("\0/x.torrent", 11); }, dest,
       "Torrent file is not readable: file name contained an unexpected NUL byte"},
      {"source is checked before destination", SourceKind::Magnet, magnet("magnet:?dn=x"), "relative", no_xt},
      {"destination with ..", SourceKind::Magnet, magnet(kMagnet), "/srv/../etc", 
       "Download destination cannot contain parent traversal"},
      {"destination ending in ..", SourceKind::Magnet, magnet(kMagnet), "/srv/a/..",
       "Download destination cannot contain parent traversal"},
      {"destination with .", SourceKind::Magnet, magnet(kMagnet), "/srv/./a//b/", "ok"},
      {"destination with ..name", SourceKind::Magnet, magnet(kMagnet), "/srv/..hidden/a", "ok"},
      {"relative destination", SourceKind::Magnet, magnet(kMagnet), "srv/a",
       "Download destination must be an absolute path"},
      {"relative destination with ..", SourceKind::Magnet, magnet(kMagnet), "../a",
       "Download destination must be an absolute path"},
      {"empty destination", SourceKind::Magnet, magnet(kMagnet), "", "Download destination must be an absolute path"},
      {"destination with NUL", SourceKind::Magnet, magnet(kMagnet), std::string("/srv\0/x", 7),
       "Download destination must not contain NUL characters"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps files apart, and it has to outlive the check, which looks
    // at the file on disk.
    TestDir dir;
    TorrentSource source{c.kind, c.value(dir)};
    EXPECT_EQ(check(source, c.destination), c.expected) << c.name;
  }
}

// White space is removed at both ends by Unicode rules, not just ASCII ones, so a link pasted with
// no-break or ideographic spaces still works.
TEST(ValidateSource, TrimmedLinkIsWhatTheEngineReceives) {
  EXPECT_EQ(trim_magnet("   " + kMagnet), kMagnet);
  EXPECT_EQ(trim_magnet("\u2003\r\n" + kMagnet + " \u00a0"), kMagnet);
  EXPECT_EQ(trim_magnet(kMagnet + "\xc3"), kMagnet + "\xc3");  // a broken sequence is not space
  // Text made up of white space alone shrinks to an empty string.
  EXPECT_EQ(trim_magnet(" \u3000 "), "");
}

}  // namespace
}  // namespace velmora::engine
