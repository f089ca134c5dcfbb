// The envelope's messages: what reaches the page or a caller's line reader stays data (never code)
// whatever it carries, an error keeps its code, and a malformed request is answered with its id.
#include <gtest/gtest.h>

#include "wire/envelope.hpp"

namespace velmora::wire {
namespace {

using nlohmann::json;

TEST(Envelope, MessagesAreAsciiJsonWhateverTheyCarry) {
  // Quotes, a closing script tag, line and paragraph separators and invalid UTF-8 from a torrent name.
  const std::string hostile = "a\"b</script>\u2028\u2029\\ \xff\xfe end";
  for (const auto& text : {answer(5, Reply(nlohmann::ordered_json{{"name", hostile}})),
                           answer(6, std::unexpected(Failure(hostile))),
                           event("velmora://snapshot", json{{"torrents", json::array({hostile})}}),
                           event_text("velmora://snapshot", R"({"torrents":[]})")}) {
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = json::parse(text);  // parses back whole: nothing breaks out
    EXPECT_TRUE(back.is_object());
  }
  EXPECT_EQ(json::parse(answer(6, std::unexpected(Failure("Torrent not found", ErrorCode::not_found)))),
            json({{"kind", "answer"}, {"id", 6}, {"error", "Torrent not found"}, {"code", "not_found"}}));
  EXPECT_EQ(json::parse(answer("a", std::unexpected(failure_of(Error(ErrorCode::cancelled, "stopped").context("x"))))),
            json({{"kind", "answer"}, {"id", "a"}, {"error", "x: stopped"}, {"code", "cancelled"}}));
  EXPECT_EQ(json::parse(answer(5, Reply(nullptr))), json({{"kind", "answer"}, {"id", 5}, {"ok", nullptr}}));
  EXPECT_EQ(json::parse(event("velmora://engine-error", "boom")),
            json({{"kind", "event"}, {"event", "velmora://engine-error"}, {"payload", "boom"}}));
  EXPECT_EQ(json::parse(event_text("velmora://snapshot", R"({"torrents":[]})")),
            json({{"kind", "event"}, {"event", "velmora://snapshot"}, {"payload", {{"torrents", json::array()}}}}));
}

TEST(Envelope, RequestsAreReadStrictly) {
  struct Case {
    const char* text;
    json id;
    const char* error;  // empty: a request
    const char* cmd;
    json args;
  } cases[] = {
      {R"({"id":1,"cmd":"list_torrents"})", 1, "", "list_torrents", json::object()},
      {R"({"id":"x","cmd":"a","args":null})", "x", "", "a", json::object()},
      {R"({"cmd":"a","args":{"k":[1]}})", nullptr, "", "a", {{"k", {1}}}},
      {R"({"id":2,"cmd":7})", 2, "Invalid request: `cmd` must be a string", "", nullptr},
      {R"({"id":3,"cmd":"a","args":[1]})", 3, "Invalid request: `args` must be an object", "", nullptr},
      {R"([1,2])", nullptr, "Invalid request: not a JSON object", "", nullptr},
      {"not json", nullptr, "Invalid request: not a JSON object", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_request(c.text);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().id, c.id);
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->cmd, c.cmd);
    EXPECT_EQ(r->args, c.args);
  }
  EXPECT_FALSE(parse_request(std::string(kMaxRequestBytes + 1, ' ')));
}

}  // namespace
}  // namespace velmora::wire
