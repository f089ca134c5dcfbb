// The web-platform-tests URL data, read from the shared test-data folder at run time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <vector>
#include <sstream>
#include <string>

#include "support/url/url.hpp"

namespace {

using nlohmann::json;
namespace url = velmora::url;

// Cases whose expected result rests on Unicode data that libidn2 2.3.3 treats differently from
// UTS 46. Keyed by input (of urltestdata.json or toascii.json); the test checks that they still
// differ, so a library that fixes one makes its entry show up here for removal.
const std::map<std::string, std::string>& known_idna_differences() {
  // Declared before the map because the map's initialiser appends to it.
  static const std::string symbol =
      "libidn2 applies IDNA2008's code point table, which disallows symbols and punctuation that "
      "UTS 46 keeps valid: ";
  // Keys must match the output of escaped(): a non-ASCII character is spelled as a backslash, u
  // and four hex digits, which is why the backslash is doubled here. Percent-encoded inputs are
  // plain ASCII and stand as they appear in the data.
  static const std::map<std::string, std::string> m = {
      {"ftp://%e2%98%83", symbol + "U+2603 SNOWMAN"},
      {"https://%e2%98%83", symbol + "U+2603 SNOWMAN"},
      {"\\u2665.net", symbol + "U+2665 BLACK HEART SUIT"},
      {"www.lookout\\u2027net", symbol + "U+2027 HYPHENATION POINT"},
      {"a\\u2020--", symbol + "U+2020 DAGGER (and IDNA2008 refuses '--' in positions 3-4 of a U-label)"},
      {"-\\u2020", symbol + "U+2020 DAGGER (and IDNA2008 refuses a U-label that starts with '-')"},
      {"x01234567890123456789012345678901234567890123456789012345678901\\u2020",
       symbol + "U+2020 DAGGER (and IDNA2008 refuses a label longer than 63 bytes)"},
  };
  return m;
}

std::filesystem::path data_dir() {
  const std::filesystem::path candidates[] = {
      std::filesystem::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "testdata" / "wpt-url",
      "/work/shared/testdata/wpt-url",
  };
  // The folder beside the source tree wins over the fixed one. Only urltestdata.json is looked
  // for, so the folder is taken to hold toascii.json too. An empty path means neither place has
  // the data.
  for (const auto& c : candidates)
    if (std::filesystem::exists(c / "urltestdata.json")) return c;
  return {};
}

// Non-ASCII code points as \\uXXXX, so that the list above reads the same in any editor.
std::string escaped(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = utf8[i];
    if (b < 0x80) { out.push_back(static_cast<char>(b)); ++i; continue; }
    size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    // The second condition stops the read at the end of the string if the last sequence is cut
    // short.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%06X" : "\\u%04X", cp);
    out += buf;
    i += n;
  }
  return out;
}

json load(const std::string& name) {
  auto dir = data_dir();
  // Missing data is recorded as a failure without ending the test. The empty array lets the
  // caller's loop run zero times, and its minimum count then fails as well.
  if (dir.empty()) {
    ADD_FAILURE() << "URL test data not found: expected shared/testdata/wpt-url beside the source tree ("
                  << VELMORA_SOURCE_DIR << "/../shared) or at /work/shared";
    return json::array();
  }
  std::ifstream f(dir / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

// Compares every component of `u` with the expectations in `c`; returns the differences.
std::string differences(const url::Url& u, const json& c) {
  std::ostringstream d;
  // A component the case does not mention is skipped, so sparse cases still work. Differences are
  // collected instead of stopping at the first, so one report shows every component that is off.
  auto check = [&](const char* name, const std::string& got) {
    if (!c.contains(name)) return;
    std::string want = c[name].get<std::string>();
    if (got != want) d << "  " << name << ": got \"" << got << "\", want \"" << want << "\"\n";
  };
  check("href", u.href());
  // The data writes the protocol with its colon, while scheme() leaves it out. Likewise an absent
  // port is compared as an empty string.
  check("protocol", std::string(u.scheme()) + ":");
  check("username", std::string(u.username()));
  check("password", std::string(u.password()));
  check("host", u.host_with_port());
  check("hostname", std::string(u.hostname()));
  check("port", u.port() ? std::to_string(*u.port()) : "");
  check("pathname", std::string(u.pathname()));
  check("search", u.search());
  check("hash", u.hash());
  return d.str();
}

// Runs one case; returns "" when it behaves as expected, else a description.
std::string run_case(const json& c) {
  const std::string input = c["input"].get<std::string>();
  std::optional<url::Url> base;
  if (c.contains("base") && !c["base"].is_null()) {
    auto b = url::parse(c["base"].get<std::string>());
    if (!b) return "base does not parse: " + b.error().message;
    // The parsed base is moved out of the inner block so that the pointer passed to parse below
    // stays valid.
    base = std::move(*b);
  }
  auto r = url::parse(input, base ? &*base : nullptr);
  bool want_failure = c.value("failure", false);
  // For an expected failure any error will do; the reason is not compared.
  if (want_failure) return r ? "parsed as \"" + r->href() + "\" but should fail" : "";
  if (!r) return "failed with \"" + r.error().message + "\"";
  return differences(*r, c);
}

TEST(UrlTestData, EveryCaseMatches) {
  json data = load("urltestdata.json");
  int total = 0, passed = 0, known = 0;
  for (const auto& c : data) {
    // Array entries that are not objects carry no test case.
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"].get<std::string>();
    std::string diff = run_case(c);
    // The lookup uses the input alone, so an entry covers that input with whatever base it is
    // paired with.
    auto k = known_idna_differences().find(escaped(input));
    if (k != known_idna_differences().end()) {
      ++known;
      // The expectation is reversed for listed inputs: matching the data is now the failure, which
      // prompts removal of the entry. Such cases count as known and not as passed.
      EXPECT_FALSE(diff.empty()) << "listed as a known IDNA difference but now passes: " << input;
      continue;
    }
    if (diff.empty()) ++passed;
    else ADD_FAILURE() << "input \"" << input << "\" base "
                       << (c.contains("base") ? c["base"].dump() : "null") << "\n" << diff;
  }
  // Guards against a truncated or empty data file, with which the loop would pass without testing
  // much.
  EXPECT_GT(total, 800);
  std::printf("urltestdata: %d cases, %d pass, %d known IDNA differences\n", total, passed, known);
}

TEST(ToAsciiData, EveryCaseMatches) {
  json data = load("toascii.json");
  int total = 0, passed = 0, known = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"].get<std::string>();
    // As the web tests do: the text as the host of an https URL.
    auto r = url::parse("https://" + input + "/x");
    std::string diff;
    // A null output means that the host must be rejected.
    if (c["output"].is_null()) {
      if (r) diff = "parsed to host \"" + std::string(r->hostname()) + "\" but should fail";
    } else if (!r) {
      diff = "failed with \"" + r.error().message + "\"";
    } else {
      std::string want = c["output"].get<std::string>();
      // The path is compared as well, because text containing a '/' or '?' could end the host
      // early and shift the rest into other components.
      if (r->hostname() != want || r->pathname() != "/x" || r->href() != "https://" + want + "/x")
        diff = "got \"" + r->href() + "\", want host \"" + want + "\"";
    }
    auto k = known_idna_differences().find(escaped(input));
    if (k != known_idna_differences().end()) {
      ++known;
      EXPECT_FALSE(diff.empty()) << "listed as a known IDNA difference but now passes: " << input;
      continue;
    }
    if (diff.empty()) ++passed;
    else ADD_FAILURE() << "toascii input \"" << input << "\": " << diff;
  }
  EXPECT_GT(total, 50);
  std::printf("toascii: %d cases, %d pass, %d known IDNA differences\n", total, passed, known);
}

// A serialisation parses back to itself, and inputs cut and spliced from the data parse or fail
// without harm (fixed seed, bounded count).
TEST(UrlTestData, SerialisationsReparseAndMutationsAreSafe) {
  json data = load("urltestdata.json");
  std::vector<std::string> inputs;
  int reparsed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    // Stored before the failure check, so inputs that must not parse also feed the mutations
    // below.
    inputs.push_back(c["input"].get<std::string>());
    if (c.value("failure", false)) continue;
    std::optional<url::Url> base;
    if (!c["base"].is_null()) base = *url::parse(c["base"].get<std::string>());
    auto r = url::parse(inputs.back(), base ? &*base : nullptr);
    // A listed IDNA difference can fail here; the case-by-case test above is the one that accounts
    // for it.
    if (!r) continue;
    // No base is passed, since a serialised URL has to stand on its own.
    auto again = url::parse(r->href());
    ASSERT_TRUE(again.has_value()) << r->href() << ": " << again.error().message;
    EXPECT_EQ(again->href(), r->href());
    EXPECT_EQ(again->pathname(), r->pathname());
    EXPECT_EQ(again->host(), r->host());
    ++reparsed;
  }
  EXPECT_GT(reparsed, 500);
  // Picking an input below takes a remainder by the size, which must not be zero.
  ASSERT_FALSE(inputs.empty());

  std::mt19937 rng(20261215);
  auto base = url::parse("http://user:pw@example.com:81/a/b?q#f");
  for (int i = 0; i < 20000; ++i) {
    const std::string& a = inputs[rng() % inputs.size()];
    const std::string& b = inputs[rng() % inputs.size()];
    // Joins a prefix of one input to a suffix of another. The + 1 lets a cut fall at the very end:
    // for "abc" the remainder runs from 0 to 3, so the prefix can be anything from empty to the
    // whole string. Cuts are made at byte offsets and may split a UTF-8 sequence, which exercises
    // the handling of malformed text.
    std::string m = a.substr(0, a.empty() ? 0 : rng() % (a.size() + 1)) +
                    b.substr(b.empty() ? 0 : rng() % (b.size() + 1));
    // Odd rounds resolve against the base and even rounds parse alone. Rejection is an acceptable
    // outcome; a result that does parse must serialise to a form that parses back unchanged.
    auto r = url::parse(m, (i & 1) ? &*base : nullptr);
    if (!r) continue;
    auto again = url::parse(r->href());
    ASSERT_TRUE(again.has_value()) << m << " -> " << r->href();
    EXPECT_EQ(again->href(), r->href()) << m;
  }
}

}  // namespace
