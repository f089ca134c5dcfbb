// The channel's requests, the off-screen hold and the autostart Exec quoting: a request is read
// strictly, and what the desktop launches must be exactly our executable.
#include <gtest/gtest.h>

#include "shell/ipc.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;

TEST(Ipc, RequestsAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t id;
    const char* cmd;
    json args;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_settings","args":{}})", true, 1, "get_settings", json::object()},
      {R"({"id":2,"cmd":"list_torrents"})", true, 2, "list_torrents", json::object()},
      {R"({"id":3,"cmd":"x","args":null})", true, 3, "x", json::object()},
      {R"({"id":4,"cmd":"pause_torrent","args":{"id":"7"}})", true, 4, "pause_torrent", json{{"id", "7"}}},
      {R"({"id":"1","cmd":"x","args":{}})", false, 0, "", nullptr},
      {R"({"id":1.5,"cmd":"x","args":{}})", false, 0, "", nullptr},
      {R"({"cmd":"x","args":{}})", false, 0, "", nullptr},
      {R"({"id":1,"cmd":7})", false, 0, "", nullptr},
      {R"({"id":1,"cmd":"x","args":[1]})", false, 0, "", nullptr},
      {R"([1,2])", false, 0, "", nullptr},
      {"not json", false, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->cmd, c.cmd);
    EXPECT_EQ(r->args, c.args) << c.text;
  }
  EXPECT_FALSE(parse_request(std::string(kMaxRequestBytes + 1, ' ')).has_value());
}

// Off screen only the newest snapshot is kept; every other event passes in order, and showing
// the window hands over exactly the snapshot held, once.
TEST(Ipc, OffScreenHoldKeepsOnlyTheNewestSnapshot) {
  using Out = std::optional<std::string>;
  OffScreenHold hold;
  EXPECT_FALSE(hold.on_screen());
  struct Step {
    const char* what;  // "show", "hide", or an event name
    const char* message;
    Out now;
  };
  const std::vector<Step> steps = {
      {"velmora://snapshot", "s1", std::nullopt},  // before the window is first shown
      {"velmora://snapshot", "s2", std::nullopt},
      {"velmora://engine-error", "e1", "e1"},
      {"shell://resized", "r1", "r1"},
      {"show", "", "s2"},
      {"show", "", std::nullopt},  // handed over once
      {"velmora://snapshot", "s3", "s3"},
      {"hide", "", std::nullopt},
      {"hide", "", std::nullopt},
      {"velmora://snapshot", "s4", std::nullopt},
      {"velmora://creation-progress", "p1", "p1"},
      {"velmora://snapshot", "s5", std::nullopt},
      {"show", "", "s5"},
      {"hide", "", std::nullopt},
      {"show", "", std::nullopt},  // nothing came meanwhile
  };
  for (const auto& step : steps) {
    std::string_view what = step.what;
    Out out = what == "show"   ? hold.set_on_screen(true)
              : what == "hide" ? hold.set_on_screen(false)
                               : hold.offer(what, step.message);
    EXPECT_EQ(out, step.now) << step.what << " " << step.message;
  }
}

TEST(Ipc, ContentSecurityPolicyKeepsItsDirectiveOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self' velmora:; connect-src 'self' velmora: http://127.0.0.1:*; "
            "media-src 'self' blob: http://127.0.0.1:*; img-src 'self' velmora: data:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:");
}

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    const char* exe;
    const char* exec;  // as written in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/velmora-client", R"("/usr/bin/velmora-client")"},
      {"/opt/my apps/velmora-client", R"("/opt/my apps/velmora-client")"},
      {"/x/100%/velmora-client", R"("/x/100%%/velmora-client")"},
      {R"(/p/we$ird "dir" \x/velmora-client)", R"("/p/we\\$ird \\"dir\\" \\\\x/velmora-client")"},
      {"/p/back`tick/velmora-client", R"("/p/back\\`tick/velmora-client")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.exe), c.exec) << c.exe;
}

}  // namespace
}  // namespace velmora::shell
