// The strict readers of the request records and the adapter's own texts and keys.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/sources.hpp"
#include "engine/status_text.hpp"

namespace velmora::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string read_source(const char* text) {
  auto r = read_torrent_source(json::parse(text));
  if (!r) return "error: " + r.error().chain_text();
  return std::string(source_kind_name(r->kind)) + " " + r->value;
}

TEST(Records, TorrentSourceReading) {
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
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_source(input), expected) << input;
}

TEST(Records, AddRequestReading) {
  const std::string src = R"("source":{"kind":"file","value":"/t/a.torrent"})";
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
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
      ASSERT_TRUE(r) << c.input << ": " << r.error().chain_text();
      EXPECT_EQ(r->file_indices, c.indices);
      EXPECT_EQ(r->destination, "/d");
      EXPECT_EQ(r->source.kind, SourceKind::File);
      EXPECT_EQ(r->source.value, "/t/a.torrent");
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().chain_text(), c.error) << c.input;
    }
  }
  // Values built in code are signed integers in the JSON library; non-negative ones are indices.
  json built = {{"source", {{"kind", "magnet"}, {"value", "m"}}}, {"destination", "/d"}, {"fileIndices", {2, 0}}};
  auto r = read_add_request(built);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_indices, (std::vector<uint64_t>{2, 0}));
}

TEST(Records, RemainingTimeAndSpeedTexts) {
  const std::pair<std::chrono::nanoseconds, const char*> times[] = {
      {0s, "0s"},           {59s, "59s"},        {60s, "1m 0s"},         {754s, "12m 34s"},
      {3599s, "59m 59s"},   {3600s, "1h 0m"},    {7384s, "2h 3m"},       {90000s, "25h 0m"},
      {59900ms, "59s"},     {3659999ms, "1h 0m"}, {std::chrono::hours(1000000), "1000000h 0m"},
  };
  for (const auto& [d, text] : times) {
    auto j = remaining_time_json(d);
    EXPECT_EQ(j["human_readable"], text) << d.count();
    EXPECT_EQ(j["duration"]["secs"].get<uint64_t>() * 1'000'000'000 + j["duration"]["nanos"].get<uint64_t>(),
              static_cast<uint64_t>(d.count()));
    EXPECT_LT(j["duration"]["nanos"].get<uint64_t>(), 1'000'000'000u);
  }
  EXPECT_EQ(remaining_time_json(59900ms)["duration"], (ordered_json{{"secs", 59}, {"nanos", 900000000}}));

  const std::pair<double, const char*> speeds[] = {
      {1.5 * 1048576, "1.50 MiB/s"}, {0, "0.00 MiB/s"},        {1048576.0 * 0.004, "0.00 MiB/s"},
      {1048576.0 * 0.006, "0.01 MiB/s"}, {1048576.0 * 999.999, "1000.00 MiB/s"}, {512, "0.00 MiB/s"},
  };
  for (const auto& [bps, text] : speeds) {
    auto j = speed_json(bps);
    EXPECT_EQ(j["human_readable"], text) << bps;
    EXPECT_DOUBLE_EQ(j["mbps"].get<double>(), bps / 1048576.0);
  }
}

TEST(Records, DisplayStatus) {
  auto summary = [](ordered_json stats) { return ordered_json{{"id", 1}, {"stats", std::move(stats)}}; };
  const std::pair<ordered_json, const char*> cases[] = {
      {summary({{"state", "live"}, {"finished", true}}), "completed"},
      {summary({{"state", "paused"}, {"finished", true}}), "completed"},
      {summary({{"state", "error"}, {"finished", true}}), "completed"},
      {summary({{"state", "initializing"}, {"finished", false}}), "preparing"},
      {summary({{"state", "paused"}, {"finished", false}}), "paused"},
      {summary({{"state", "live"}, {"finished", false}}), "downloading"},
      {summary({{"state", "error"}, {"finished", false}}), "error"},
      {summary({{"state", "checking"}, {"finished", false}}), "error"},
      {summary({{"finished", false}}), "error"},
      {summary({{"state", 3}}), "error"},
      {summary({{"state", "live"}, {"finished", "true"}}), "downloading"},
      {summary({{"state", "live"}, {"finished", 1}}), "downloading"},
      {ordered_json{{"id", 1}}, "error"},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(display_status(s), expected) << s.dump();
}

TEST(Records, PeerSummary) {
  ordered_json peer_stats = {{"queued", 3}, {"connecting", 2}, {"live", 5}, {"seen", 11},
                             {"dead", 1},   {"not_needed", 0}, {"steals", 0}};
  ordered_json live = {{"state", "live"}, {"live", {{"snapshot", {{"peer_stats", peer_stats}}}}}};
  EXPECT_EQ(peer_summary(live), (ordered_json{{"connected", 5}, {"connecting", 2}, {"queued", 3}, {"known", 11}}));

  const ordered_json zeros = {{"connected", 0}, {"connecting", 0}, {"queued", 0}, {"known", 0}};
  EXPECT_EQ(peer_summary({{"state", "paused"}, {"live", nullptr}}), zeros);
  EXPECT_EQ(peer_summary({{"live", {{"snapshot", {{"peer_stats", {{"live", -1}, {"seen", "4"}, {"queued", 1.5}}}}}}}}),
            zeros);
  EXPECT_EQ(peer_summary({{"live", {{"snapshot", {{"peer_stats", {{"live", 2}}}}}}}}),
            (ordered_json{{"connected", 2}, {"connecting", 0}, {"queued", 0}, {"known", 0}}));
}

}  // namespace
}  // namespace velmora::engine
