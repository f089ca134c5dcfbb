// The URLs the product feeds the parser (magnet links, tracker URLs, file URLs), the failure
// reasons it reports, form decoding of queries and file URL to path conversion.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/url/url.hpp"

namespace {

namespace url = velmora::url;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlParse, ProductUrls) {
  struct Case {
    std::string input;
    std::string href, scheme;
    std::optional<std::string> host;
    // No value also covers a port that equals the scheme's default: http with :80 loses it, and
    // the href drops it too. The udp scheme has no default, so 6969 stays.
    std::optional<uint16_t> port;
    std::string pathname;
    std::optional<std::string> query;
  } cases[] = {
      // A magnet link with its scheme in capitals is a magnet link; its query is kept as written.
      {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=My+File",
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=My+File", "magnet",
       std::nullopt, std::nullopt, "", "xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=My+File"},
      // Web URL with an xt parameter: parses; the scheme is what tells it apart.
      {"https://example.com/?xt=urn:btih:abc", "https://example.com/?xt=urn:btih:abc", "https",
       "example.com", std::nullopt, "/", "xt=urn:btih:abc"},
      // udp without "//" has no host (an opaque path), which the tracker check refuses.
      {"udp:tracker.example.org:6969", "udp:tracker.example.org:6969", "udp", std::nullopt,
       std::nullopt, "tracker.example.org:6969", std::nullopt},
      {"udp://tracker.example.org:6969/announce", "udp://tracker.example.org:6969/announce", "udp",
       "tracker.example.org", 6969, "/announce", std::nullopt},
      {"wss://tracker.example.org/announce", "wss://tracker.example.org/announce", "wss",
       "tracker.example.org", std::nullopt, "/announce", std::nullopt},
      {"HTTP://Tracker.Example.ORG:80/announce?passkey=a b",
       "http://tracker.example.org/announce?passkey=a%20b", "http", "tracker.example.org",
       std::nullopt, "/announce", "passkey=a%20b"},
      {"http://127.1:8080/announce", "http://127.0.0.1:8080/announce", "http", "127.0.0.1", 8080,
       "/announce", std::nullopt},
      {"udp://[::FFFF:7f00:1]:1337", "udp://[::ffff:7f00:1]:1337", "udp", "[::ffff:7f00:1]", 1337,
       "", std::nullopt},
      // File URLs: "localhost" is the empty host; any other host is kept for the caller to refuse.
      {"file://localhost/home/u/a.torrent", "file:///home/u/a.torrent", "file", "", std::nullopt,
       "/home/u/a.torrent", std::nullopt},
      {"file://otherhost/home/u/a.torrent", "file://otherhost/home/u/a.torrent", "file",
       "otherhost", std::nullopt, "/home/u/a.torrent", std::nullopt},
      {"file:///home/u/my%20file.torrent", "file:///home/u/my%20file.torrent", "file", "",
       std::nullopt, "/home/u/my%20file.torrent", std::nullopt},
      {"file:/home/u/../x y.torrent", "file:///home/x%20y.torrent", "file", "", std::nullopt,
       "/home/x%20y.torrent", std::nullopt},
      // Leading/trailing controls and spaces go; tabs and newlines anywhere go.
      {" \t\x01magnet:?xt=urn:bt\nih:AB\r\n ", "magnet:?xt=urn:btih:AB", "magnet", std::nullopt,
       std::nullopt, "", "xt=urn:btih:AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = url::parse(c.input);
    // ASSERT leaves the whole test at the first input that does not parse, because the lines below
    // dereference the result. The EXPECT lines let the remaining components and cases run.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->href(), c.href);
    EXPECT_EQ(r->scheme(), c.scheme);
    // The view points into the case's own string, which outlives the comparison. Testing c.host
    // first keeps an absent host distinct from an empty one.
    EXPECT_EQ(r->host(), c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->pathname(), c.pathname);
    EXPECT_EQ(r->query(), c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
  }
}

TEST(UrlParse, FailureReasons) {
  // Several inputs sit just past a limit: port 65536 is one above the largest 16-bit value,
  // 0x100000000 is one above the largest 32-bit address, and 256 does not fit in the last byte of
  // 1.2.3.256. The host exa%25mple.com fails because the host is percent-decoded first, which
  // leaves a '%' that a domain may not contain.
  struct Case {
    std::string input;
    std::string reason;
  } cases[] = {
      {"ubuntu-22.04.iso", "relative URL without a base"},
      {"hello", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://example.com:65536/", "invalid port number"},
      {"udp://example.com:69x69", "invalid port number"},
      {"http://", "empty host"},
      {"http://user@/path", "empty host"},
      {"wss://:443", "empty host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"udp://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%25mple.com/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"https://\xEF\xBF\xBD.com/", "invalid international domain name"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = url::parse(c.input);
    ASSERT_FALSE(r.has_value()) << r->href();
    // The exact wording is compared, so changing a reason's text in the parser means changing it
    // here as well.
    EXPECT_EQ(r.error().message, c.reason);
  }
}

TEST(UrlParse, AgainstBase) {
  auto base = url::parse("http://user:pw@example.com:8080/a/b/c?q#f");
  ASSERT_TRUE(base.has_value());
  // A relative path replaces the last segment, so "d" turns /a/b/c into /a/b/d. For "../../../.."
  // the segment c goes first, two steps then reach the root, and the remaining ones stay there. An
  // empty input keeps the query but drops the fragment. "//other/x" takes only the scheme from the
  // base, so the user, password and port are gone.
  struct Case {
    std::string input, href;
  } cases[] = {
      {"d", "http://user:pw@example.com:8080/a/b/d"},
      {"../../../..", "http://user:pw@example.com:8080/"},
      {"?x", "http://user:pw@example.com:8080/a/b/c?x"},
      {"#g", "http://user:pw@example.com:8080/a/b/c?q#g"},
      {"", "http://user:pw@example.com:8080/a/b/c?q"},
      {"//other/x", "http://other/x"},
      {"/x", "http://user:pw@example.com:8080/x"},
      {"udp://t:1/", "udp://t:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = url::parse(c.input, &*base);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->href(), c.href);
  }
  auto opaque = url::parse("magnet:?xt=a");
  ASSERT_TRUE(opaque.has_value());
  // A magnet URL has an opaque path with no segments to resolve against, so it can serve as a base
  // only for an input that is just a fragment.
  auto r = url::parse("x", &*opaque);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "relative URL with a cannot-be-a-base base");
  r = url::parse("#frag", &*opaque);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->href(), "magnet:?xt=a#frag");
}

TEST(UrlParse, InvalidUtf8BecomesReplacementCharacter) {
  auto r = url::parse("http://example.com/\xFF\xC3?\xE2\x82#\xC0");
  ASSERT_TRUE(r.has_value());
  // FF and the unfinished C3 each become U+FFFD, so the path has two encoded copies. The cut-short
  // E2 82 is one sequence and gives a single copy in the query.
  EXPECT_EQ(r->href(), "http://example.com/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

TEST(UrlQuery, FormDecodedPairs) {
  // The query is split at '&' and empty pieces are skipped. Each piece is then split at its first
  // '=', so "a==b" gives the value "=b", and a piece without '=' gets an empty value. '+' becomes
  // a space before percent-decoding, which is why %2B survives as a plus sign. Decoded bytes that
  // are not UTF-8 turn into U+FFFD.
  struct Case {
    std::string query;
    Pairs pairs;
  } cases[] = {
      {"xt=urn:btih:AB&dn=My+Movie%202024&tr=udp%3A%2F%2Ft%3A1",
       {{"xt", "urn:btih:AB"}, {"dn", "My Movie 2024"}, {"tr", "udp://t:1"}}},
      {"%78t=1", {{"xt", "1"}}},
      {"&&xt&=v&a==b", {{"xt", ""}, {"", "v"}, {"a", "=b"}}},
      {"x%zz=%4", {{"x%zz", "%4"}}},
      {"n=%FF%C3%A9", {{"n", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"a+b%2Bc=", {{"a b+c", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(url::form_urlencoded_parse(c.query), c.pairs);
  }
  auto u = url::parse("magnet:?XT=a&x%74=urn:btih:1");
  ASSERT_TRUE(u.has_value());
  // Names are decoded before they are compared but keep their case: x%74 comes out as xt, while XT
  // stays a different name. Order follows the query.
  EXPECT_EQ(u->query_pairs(), (Pairs{{"XT", "a"}, {"xt", "urn:btih:1"}}));
  EXPECT_TRUE(url::parse("magnet:")->query_pairs().empty());
}

TEST(UrlFile, PathFromFileUrl) {
  struct Case {
    std::string input, path;
  } cases[] = {
      {"file:///home/u/my%20file.torrent", "/home/u/my file.torrent"},
      {"file://localhost/tmp/a.torrent", "/tmp/a.torrent"},
      {"file:///tmp/%C3%A9t%C3%A9/x.torrent", "/tmp/\xC3\xA9t\xC3\xA9/x.torrent"},
      {"file:///tmp/%2E%2E/etc/x.torrent", "/etc/x.torrent"},
      {"file:///", "/"},
      {"file://", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(url::file_url_to_path(*u).string(), c.path);
    // For a local URL without refused escapes, the checked and the unchecked conversion must give
    // the same path.
    auto checked = url::local_file_path(*u);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->string(), c.path);
  }
}

// An encoded '/' or NUL would make the path name a different file than the URL shows.
TEST(UrlFile, RefusesPathsThatChangeMeaning) {
  // In the first case the encoded slashes keep everything after /tmp/ in one segment. That segment
  // is not a plain parent step, so parsing leaves it in place. Decoding it afterwards would yield
  // /tmp/../etc/x.torrent, which names a file outside /tmp.
  struct Case {
    std::string input, reason;
  } cases[] = {
      {"file:///tmp/%2E%2E%2Fetc%2Fx.torrent", "encoded slash in file URL path"},
      {"file:///tmp/a%2fb.torrent", "encoded slash in file URL path"},
      {"file:///tmp/a%00.torrent", "NUL in file URL path"},
      {"file://server/share/a.torrent", "file URL host is not local"},
      {"magnet:?xt=a", "not a file URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    // Every input here is a valid URL, so parsing succeeds and the refusal has to come from this
    // call.
    auto r = url::local_file_path(*u);
    ASSERT_FALSE(r.has_value()) << r->string();
    EXPECT_EQ(r.error().message, c.reason);
    // The unchecked conversion has no error text and signals refusal with an empty path. This is
    // asserted only for file URLs with an empty host, which leaves out the server and magnet
    // cases.
    if (u->scheme() == "file" && u->hostname().empty()) EXPECT_TRUE(url::file_url_to_path(*u).empty());
  }
}

TEST(UrlDomain, DomainToAscii) {
  // Some literals are split in two because a hex escape takes in as many hex digits as follow:
  // without the break, the c of "cher" would join \xBC, and the b would join \xAD. In the third
  // case the ideographic full stop U+3002 acts as a label separator. A soft hyphen is mapped to
  // nothing, so "a", soft hyphen, "b" gives "ab", but alone it leaves an empty domain, which is an
  // error.
  struct Case {
    std::string input;
    std::optional<std::string> output;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"B\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"\xE4\xBE\x8B\xE3\x80\x82\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--fsq.xn--zckzah"},
      {"a\xC2\xAD" "b", "ab"},
      {"\xC2\xAD", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = url::domain_to_ascii(c.input);
    if (c.output) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.output);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

}  // namespace
