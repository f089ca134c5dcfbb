// What the fuzzers found, as plain checks that fail without a sanitizer too.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session/store.hpp"

namespace ses = velmora::engine::session;

// Builds a one-torrent store as text, splicing raw JSON in for next_id, id and only_files, so each
// refused case has one bad value among good ones and decode_store must reject it for that value.
TEST(FuzzFindings, StoreNumbersMustBeIntegersInRange) {
  auto store = [](const std::string& next_id, const std::string& id, const std::string& only_files) {
    return R"({"version":1,"next_id":)" + next_id + R"(,"torrents":[{"id":)" + id +
           R"(,"info_hash":"","metainfo":"","trackers":[],"output_folder":"","only_files":)" + only_files +
           R"(,"paused":false}]})";
  };
  // Floating-point numbers beyond 64 bits were converted with undefined behaviour.
  const std::vector<std::string> refused = {
      store("6.6e100", "1", "null"), store("1e20", "1", "null"), store("2.5", "1", "null"),
      store("5", "1.5", "null"),     store("5", "-1", "null"),   store("5", "1", "[1e30]"),
      store("5", "1", "[-2]"),       store("5", "1", "7"),       store("-3", "1", "null"),
  };
  for (const auto& text : refused) {
    auto r = ses::decode_store(text);
    EXPECT_FALSE(r) << text;
    // EXPECT_FALSE lets the test go on, so a text wrongly accepted gets here with no error to
    // read.
    if (!r) {
      EXPECT_EQ(r.error().message, "error deserializing session database");
    }
  }
  // The largest uint64_t, 2^64 - 1, must come back exactly; a detour through double would round it
  // to 2^64.
  auto ok = ses::decode_store(store("18446744073709551615", "3", "[0, 2]"));
  ASSERT_TRUE(ok) << ok.error().chain_text();
  EXPECT_EQ(ok->next_id, 18446744073709551615u);
  EXPECT_EQ(ok->torrents.at(0).only_files, (std::vector<uint64_t>{0, 2}));
}
