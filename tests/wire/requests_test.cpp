// The strict readers of the request records.
#include <string>

#include <gtest/gtest.h>

#include "wire/requests.hpp"

namespace velmora::wire {
namespace {

using engine::SourceKind;
using nlohmann::json;

// Flattens either outcome into one string, so a table row needs just an input and an expected
// text. The value is appended untouched: the first row expects two spaces after "magnet", one the
// separator added here and one the value's own leading space, which must survive reading.
std::string read_source(const char* text) {
  // The parse throws on malformed text, so a row has to be valid JSON; the rows vary its shape,
  // not its syntax.
  auto r = read_torrent_source(json::parse(text));
  if (!r) return "error: " + r.error().chain_text();
  return std::string(source_kind_name(r->kind)) + " " + r->value;
}

// Unknown keys such as "extra" are accepted, while kinds match by exact case, so "File" is refused
// like "url".
TEST(RequestsJson, TorrentSourceReading) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"magnet","value":" magnet:?xt=a "})", "magnet  magnet:?xt=a "},
      {R"({"kind":"file","value":"/a.torrent","extra":1})", "file /a.torrent"},
      {R"({"value":"/a.torrent"})", "error: missing field `kind`"},
      {R"({"kind":"file"})", "error: missing field `value`"},
      {R"({"kind":"File","value":"x"})", "error: unknown variant `File` for `kind`, expected `magnet` or `file`"},
      {R"({"kind":"url","value":"x"})", "error: unknown variant `url` for `kind`, expected `magnet` or `file`"},
      {R"({"kind":1,"value":"x"})", "error: invalid type for `kind`: expected a string, found integer"},
      {R"({"kind":"magnet","value":null})", "error: invalid type for `value`: expected a string, found null"},
      {R"({"kind":"magnet","value":["x"]})", "error: invalid type for `value`: expected a string, found array"},
      {R"("magnet:?xt=a")", "error: invalid type: expected an object, found string"},
  };
  // A mismatch doesn't stop the loop, and the streamed input tells which row failed.
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_source(input), expected) << input;
}

TEST(RequestsJson, AddRequestReading) {
  // A valid source spliced into the rows that test other fields, so each rejected row has a single
  // fault.
  const std::string src = R"("source":{"kind":"file","value":"/t/a.torrent"})";
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
    // Compared in order with duplicates kept: [2,0,2] must come back as 2, 0, 2, neither sorted
    // nor merged.
    std::vector<uint64_t> indices;
  };
  const Case cases[] = {
      {"{" + src + R"(,"destination":"/d","fileIndices":[2,0,2]})", "", {2, 0, 2}},
      {"{" + src + R"(,"destination":"/d","fileIndices":[]})", "", {}},
      {"{" + src + R"(,"destination":"/d","fileIndices":[18446744073709551615]})", "", {18446744073709551615ull}},
      {R"({"destination":"/d","fileIndices":[]})", "missing field `source`", {}},
      {"{" + src + R"(,"fileIndices":[]})", "missing field `destination`", {}},
      {"{" + src + R"(,"destination":"/d"})", "missing field `fileIndices`", {}},
      {R"({"source":{"kind":"file"},"destination":"/d","fileIndices":[]})", "invalid `source`: missing field `value`", {}},
      {R"({"source":{"kind":"tracker","value":"x"},"destination":"/d","fileIndices":[]})",
       "invalid `source`: unknown variant `tracker` for `kind`, expected `magnet` or `file`", {}},
      {"{" + src + R"(,"destination":5,"fileIndices":[]})",
       "invalid type for `destination`: expected a string, found integer", {}},
      {"{" + src + R"(,"destination":"/d","fileIndices":{}})",
       "invalid type for `fileIndices`: expected an array of unsigned integers, found object", {}},
      {"{" + src + R"(,"destination":"/d","fileIndices":[1,-1]})",
       "invalid value for `fileIndices[1]`: expected an unsigned integer, found negative integer -1", {}},
      {"{" + src + R"(,"destination":"/d","fileIndices":[1.5]})",
       "invalid value for `fileIndices[0]`: expected an unsigned integer, found floating-point number", {}},
      {"{" + src + R"(,"destination":"/d","fileIndices":["0"]})",
       "invalid value for `fileIndices[0]`: expected an unsigned integer, found string", {}},
  };
  for (const auto& c : cases) {
    auto r = read_add_request(json::parse(c.input));
    if (c.error.empty()) {
      // Stops the test here, because the checks below read the value. The message, with its error
      // text, is evaluated only on failure.
      ASSERT_TRUE(r) << c.input << ": " << r.error().chain_text();
      EXPECT_EQ(r->file_indices, c.indices);
      EXPECT_EQ(r->destination, "/d");
      // These checks are fixed, so a new accepted row must use the shared source and "/d".
      EXPECT_EQ(r->source.kind, SourceKind::File);
      EXPECT_EQ(r->source.value, "/t/a.torrent");
    } else {
      ASSERT_FALSE(r) << c.input;
      // Compares the whole chain: a fault inside the source shows its own text after "invalid
      // `source`: ".
      EXPECT_EQ(r.error().chain_text(), c.error) << c.input;
    }
  }
  // Values built in code are signed integers in the JSON library; non-negative ones are indices.
  json built = {{"source", {{"kind", "magnet"}, {"value", "m"}}}, {"destination", "/d"}, {"fileIndices", {2, 0}}};
  // Parsing stores 2 as unsigned, so the table's rows can't cover this signed case.
  auto r = read_add_request(built);
  ASSERT_TRUE(r);
  // The outer parentheses keep the macro from splitting its arguments at the comma in the braces.
  EXPECT_EQ(r->file_indices, (std::vector<uint64_t>{2, 0}));
}

}  // namespace
}  // namespace velmora::wire
