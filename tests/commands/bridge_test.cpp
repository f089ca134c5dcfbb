// The command bridge, driven through the headless host's JSON-lines protocol over a scripted
// engine: argument reading, rejection texts, unknown names, engine errors as chain text.
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "../app/fake_engine.hpp"
#include "commands/command_bridge.hpp"
#include "wire/records.hpp"
#include "headless_host.hpp"
#include "support/fs.hpp"
#include "test_dir.hpp"

namespace velmora::commands {
namespace {

using nlohmann::json;
using testing::FakeEngine;

// `answers` holds only lines that carry an integer id. `status` stays -1 until the host has
// returned, so a run that never got that far cannot pass for a success.
struct HostRun {
  std::map<int, json> answers;  // by request id
  std::string err;
  int status = -1;
  std::vector<std::string> engine_calls;
};

// All requests are written before the host starts and the answers are read once it has returned,
// so nothing here needs to wait. Pass an engine to script it or to look at its state afterwards;
// without one a fresh fake is used.
HostRun run_requests(const std::vector<json>& requests, std::shared_ptr<FakeEngine> engine = nullptr) {
  TestDir dir;
  if (!engine) engine = std::make_shared<FakeEngine>();
  headless::HostOptions o;
  o.data_dir = dir.path / "data";
  o.start_snapshots = false;
  // A coroutine lambda's capture lives in the lambda object, not in the coroutine's frame, so `o`
  // has to stay alive until the host is done. Every host start is handed the same engine.
  o.make_engine = [engine](std::string, std::filesystem::path, uint16_t, velmora::engine::NetworkSettings)
      -> engine::Task<std::shared_ptr<engine::TorrentEngine>> { co_return engine; };
  std::stringstream in, out, err;
  for (const auto& r : requests) in << r.dump() << "\n";
  HostRun run;
  run.status = headless::run_host(o, in, out, err);
  run.err = err.str();
  std::string line;
  while (std::getline(out, line)) {
    auto j = json::parse(line);
    if (j.contains("id") && j["id"].is_number_integer()) run.answers[j["id"].get<int>()] = j;
  }
  run.engine_calls = engine->calls();
  return run;
}

TEST(CommandBridge, EdgeCasesOfArgumentsAndNames) {
  struct Case {
    const char* cmd;
    json args;
    json ok;             // expected result when error is empty
    std::string error;   // expected error text (exact)
  };
  // Keys and command names match exactly: `file_id` does not count as `fileId`, and
  // `List_torrents` is unknown. Extra keys such as `force` are ignored. The id
  // 18446744073709551615 is the largest 64-bit unsigned value and must pass through without
  // turning into a floating-point number or a negative one. A command with nothing to return
  // answers `ok` with null.
  const std::vector<Case> cases = {
      {"pause_torrent", {{"id", "1"}}, nullptr,
       "invalid args `id` for command `pause_torrent`: invalid type: string, expected a non-negative integer"},
      {"pause_torrent", json::object(), nullptr,
       "invalid args `id` for command `pause_torrent`: command pause_torrent missing required key id"},
      {"pause_torrent", {{"id", -1}}, nullptr,
       "invalid args `id` for command `pause_torrent`: invalid value: integer -1, expected a non-negative integer"},
      {"pause_torrent", {{"id", 1.5}}, nullptr,
       "invalid args `id` for command `pause_torrent`: invalid type: floating point 1.5, expected a non-negative integer"},
      {"remove_torrent", {{"id", 1}}, nullptr,
       "invalid args `deleteFiles` for command `remove_torrent`: command remove_torrent missing required key deleteFiles"},
      {"remove_torrent", {{"id", 1}, {"deleteFiles", "yes"}}, nullptr,
       "invalid args `deleteFiles` for command `remove_torrent`: invalid type: string, expected a boolean"},
      {"remove_torrent", {{"id", "x"}}, nullptr,  // arguments are read in table order: id first
       "invalid args `id` for command `remove_torrent`: invalid type: string, expected a non-negative integer"},
      {"media_stream_url", {{"id", 1}, {"file_id", 0}}, nullptr,
       "invalid args `fileId` for command `media_stream_url`: command media_stream_url missing required key fileId"},
      {"pause_torrent", {{"id", 99}}, nullptr, "Torrent not found: no torrent with id 99"},
      {"List_torrents", json::object(), nullptr, "Command List_torrents not found"},
      {"create_torrent_files", json::object(), nullptr, "Command create_torrent_files not found"},
      {"pause_torrent", {{"id", 1}, {"force", true}}, nullptr, ""},
      {"resume_torrent", {{"id", 18446744073709551615ull}}, nullptr, ""},
      {"remove_torrent", {{"id", 1}, {"deleteFiles", false}}, nullptr, ""},
      {"torrent_details", {{"id", 3}}, wire::torrent_details_json(FakeEngine::details_of(3)), ""},
      {"media_stream_url", {{"id", 1}, {"fileId", 2}}, "http://127.0.0.1:1/media/t/1/2", ""},
      {"list_torrents", {{"ignored", 1}}, {{"torrents", json::array()}}, ""},
      {"save_settings", json::object(), nullptr,
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  std::vector<json> requests;
  // The request id is the case's index, so each answer finds its case whatever order the answers
  // come in.
  for (size_t i = 0; i < cases.size(); ++i)
    requests.push_back({{"id", i}, {"cmd", cases[i].cmd}, {"args", cases[i].args}});
  auto run = run_requests(requests);
  ASSERT_EQ(run.status, 0) << run.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    ASSERT_TRUE(run.answers.count(int(i)));
    const json& a = run.answers[int(i)];
    if (c.error.empty()) {
      ASSERT_TRUE(a.contains("ok")) << a.dump();
      EXPECT_EQ(a["ok"], c.ok);
    } else {
      ASSERT_TRUE(a.contains("error")) << a.dump();
      EXPECT_EQ(a["error"], c.error);
      // The code a client branches on instead of the text.
      const std::string_view text = c.error;
      if (text.starts_with("invalid args")) EXPECT_EQ(a["code"], "invalid_input");
      if (text.starts_with("Command ")) EXPECT_EQ(a["code"], "not_found");
    }
  }
  // Rejected requests never reach the engine.
  std::vector<std::string> expected_calls = {"pause 99", "pause 1", "resume 18446744073709551615", "remove 1 keep",
                                             "details 3", "media 1 2"};
  auto calls = run.engine_calls;
  std::sort(calls.begin(), calls.end());
  std::sort(expected_calls.begin(), expected_calls.end());
  EXPECT_EQ(calls, expected_calls);
}

TEST(CommandBridge, TorrentControlsAreCheckedStrictlyAndTheFileIsWrittenWhereAsked) {
  TestDir out;
  const std::string target = (out.path / "export.torrent").string();
  auto settings = settings::to_json(settings::Settings::defaults());
  // These two fields are traced to the engine: `sequentialByDefault` is what puts "sequential" on
  // the later add, and the ratio of 2 is looked for in the engine's goals.
  settings["sequentialByDefault"] = true;
  settings["seedRatioLimit"] = 2;
  const json source = {{"kind", "magnet"}, {"value", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}};
  // An empty second value means the request must succeed. Row order carries meaning: the magnet
  // answer is looked up below as number 10, and the save has to stay ahead of the add, which asks
  // for nothing sequential itself but is expected to start that way from the saved default.
  // Options are refused as a whole record, so a row with an unknown or ill-formed field leaves no
  // `options` call.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"sequential", true}, {"uploadLimitKbps", 40}}}}}}, ""},
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"sequencial", true}}}}}},
       "invalid args `options` for command `set_torrent_options`: unknown field `sequencial`, expected one of "
       "`downloadLimitKbps`, `uploadLimitKbps`, `sequential`, `firstLastPiecesFirst`, `seedGoal`, `forceStart`"},
      {{{"cmd", "move_torrent_in_queue"}, {"args", {{"id", 6}, {"move", "sideways"}}}},
       "invalid args `move` for command `move_torrent_in_queue`: unknown variant `sideways`, expected `top`, `up`, "
       "`down` or `bottom`"},
      {{{"cmd", "move_torrent_in_queue"}, {"args", {{"id", 6}, {"move", "top"}}}}, ""},
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"seedGoal", {{"mode", "own"}}}}}}}},
       "invalid args `options` for command `set_torrent_options`: an own seeding goal needs a ratio or a time"},
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"seedGoal", {{"mode", "own"}, {"ratio", 0.01}}}}}}}},
       "invalid args `options` for command `set_torrent_options`: invalid value for `ratio`: expected null or a number "
       "from 0.1"},
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"seedGoal", {{"mode", "sometimes"}}}}}}}},
       "invalid args `options` for command `set_torrent_options`: unknown variant `sometimes` for `mode`, expected "
       "`global`, `forever` or `own`"},
      {{{"cmd", "set_torrent_options"}, {"args", {{"id", 1}, {"options", {{"downloadLimitKbps", -5}}}}}},
       "invalid args `options` for command `set_torrent_options`: invalid type for `downloadLimitKbps`: expected an "
       "unsigned integer, found integer"},
      {{{"cmd", "verify_torrent"}, {"args", {{"id", 2}}}}, ""},
      {{{"cmd", "announce_torrent"}, {"args", {{"id", 3}}}}, ""},
      {{{"cmd", "torrent_magnet_link"}, {"args", {{"id", 4}}}}, ""},
      {{{"cmd", "save_torrent_file"}, {"args", {{"id", 5}, {"path", "relative.torrent"}}}}, "Torrent file path must be absolute"},
      {{{"cmd", "save_torrent_file"}, {"args", {{"id", 5}, {"path", target}}}}, ""},
      {{{"cmd", "save_settings"}, {"args", {{"settings", settings}}}}, ""},
      {{{"cmd", "add_torrent"}, {"args", {{"request", {{"source", source}, {"destination", "/tmp"}, {"fileIndices", json::array()}}}}}}, ""},
  };
  std::vector<json> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    json r = cases[i].first;
    // This is the request's own id, set from the row's index; the `id` inside `args` names the
    // torrent.
    r["id"] = i;
    requests.push_back(r);
  }
  auto engine = std::make_shared<FakeEngine>();
  auto run = run_requests(requests, engine);
  ASSERT_EQ(run.status, 0) << run.err;
  // The saved seeding goals reach the engine.
  ASSERT_TRUE(engine->goals());
  EXPECT_EQ(engine->goals()->ratio, 2.0);
  ASSERT_TRUE(engine->queue_limits());
  EXPECT_EQ(engine->queue_limits()->downloads, 5u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& a = run.answers[int(i)];
    if (cases[i].second.empty()) EXPECT_TRUE(a.contains("ok")) << a.dump();
    else EXPECT_EQ(a.value("error", ""), cases[i].second) << a.dump();
  }
  EXPECT_EQ(run.answers[10]["ok"], "magnet:?xt=urn:btih:0000000000000000000000000000000000000000");
  // The file itself is read, as the loop above only saw that the request succeeded. The relative
  // path was refused before the engine was asked, which is why the calls below hold `torrent file
  // 5` once for two requests.
  EXPECT_EQ(*fs::read_file(target), "d4:infod4:name1:xee");
  // New torrents start with the settings' defaults.
  auto calls = run.engine_calls;
  // The successful save also hands the engine its network settings; those entries are dropped
  // here, as another test covers them.
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.starts_with("network"); }),
              calls.end());
  // (The runtime's two threads may run them in any order.)
  std::vector<std::string> want = {"options 1 sequential up 40", "queue 6 top", "verify 2", "announce 3", "magnet 4", "torrent file 5",
                                   "add " + source["value"].get<std::string>() + " sequential"};
  std::sort(calls.begin(), calls.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
}

TEST(CommandBridge, AlternativeLimitsTakeThePlaceOfTheGlobalOnesWhileInForce) {
  auto s = settings::Settings::defaults();
  s.download_limit_kbps = 1000;
  s.upload_limit_kbps = 500;
  s.alt_download_limit_kbps = 100;
  s.alt_upload_limit_kbps = 0;  // none while in force
  // Starts at 1320 and ends at 360 minutes after midnight, so the window wraps past midnight; the
  // day set {1} names the day it starts on, Monday.
  s.alt_limits_schedule = settings::Settings::Schedule{22 * 60, 6 * 60, {1}};
  // Minutes run from the start of Sunday: 1440 is Monday 00:00 and 2880 is Tuesday 00:00.
  constexpr unsigned kMonday = 24 * 60;
  const auto at = [&](unsigned minute) { return network_settings(s, minute); };
  // Monday 12:00 is minute 2160, outside the window, so the normal 1000 applies: 1000 * 1024 =
  // 1024000 bytes per second. At 23:00, minute 2820, the alternative 100 gives 102400.
  EXPECT_EQ(at(kMonday + 12 * 60).download_bytes_per_sec, 1000u * 1024);
  EXPECT_EQ(at(kMonday + 23 * 60).download_bytes_per_sec, 100u * 1024);
  // Zero is a value of its own here: it lifts the upload limit and does not fall back to the
  // normal 500.
  EXPECT_EQ(at(kMonday + 23 * 60).upload_bytes_per_sec, 0u);
  // Minute 3180 is Tuesday 05:00. Tuesday is not in the day set, but the window that opened on
  // Monday at 22:00 lasts until 06:00.
  EXPECT_EQ(at(2 * kMonday + 5 * 60).download_bytes_per_sec, 100u * 1024);  // past midnight, into Tuesday
  s.alt_limits_schedule.reset();
  s.alt_limits_enabled = true;  // by hand
  EXPECT_EQ(at(kMonday + 12 * 60).upload_bytes_per_sec, 0u);
  EXPECT_EQ(at(kMonday + 12 * 60).incoming, s.incoming_connections);
}

TEST(CommandBridge, SettingsRoundTripAndStrictRecord) {
  auto defaults = settings::to_json(settings::Settings::defaults());
  json changed = defaults;
  changed["listeningPort"] = 5000;
  json bad = defaults;
  // The record has to be complete: an absent field is an error and isn't filled in from the
  // defaults.
  bad.erase("listeningPort");
  // Request 1 leaves out `args` and request 4 sends an empty object; a command without arguments
  // takes both. Request 4 comes last so that it shows what request 3 stored.
  auto run = run_requests({
      {{"id", 1}, {"cmd", "get_settings"}},
      {{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settings", bad}}}},
      {{"id", 3}, {"cmd", "save_settings"}, {"args", {{"settings", changed}}}},
      {{"id", 4}, {"cmd", "get_settings"}, {"args", json::object()}},
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answers[1]["ok"], json(defaults));
  ASSERT_TRUE(run.answers[2].contains("error"));
  EXPECT_TRUE(run.answers[2]["error"].get<std::string>().starts_with(
      "invalid args `settings` for command `save_settings`: "))
      << run.answers[2];
  EXPECT_NE(run.answers[2]["error"].get<std::string>().find("listeningPort"), std::string::npos);
  EXPECT_EQ(run.answers[3]["ok"], nullptr);
  EXPECT_EQ(run.answers[4]["ok"]["listeningPort"], 5000);
}

// A host over a data folder whose settings.json holds `stored`; `at_start` gets the network
// settings the engine is made with.
headless::HostOptions host_over_stored(const TestDir& dir, const settings::Settings& stored,
                                       std::shared_ptr<FakeEngine> engine,
                                       std::optional<velmora::engine::NetworkSettings>& at_start) {
  // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
  // value. The file must be in place before the host runs, as it is read at start-up.
  EXPECT_TRUE(velmora::fs::create_dirs(dir.path));
  EXPECT_TRUE(velmora::fs::atomic_replace(dir.path / "settings.json", settings::serialize_settings(stored)));
  headless::HostOptions o;
  o.data_dir = dir.path;
  o.start_snapshots = false;
  // `at_start` is held by reference and must outlive the returned options. Each start of a host
  // with them overwrites it, so after a second run it shows the second start.
  o.make_engine = [engine, &at_start](std::string, std::filesystem::path, uint16_t, velmora::engine::NetworkSettings n)
      -> engine::Task<std::shared_ptr<engine::TorrentEngine>> {
    at_start = n;
    co_return engine;
  };
  return o;
}

// The engine takes the network settings from the file at start-up and from every successful save.
TEST(CommandBridge, NetworkSettingsReachTheEngineAtStartAndOnEverySuccessfulSave) {
  TestDir dir;
  auto stored = settings::Settings::defaults();
  stored.download_location = (dir.path / "dl").string();
  stored.download_limit_kbps = 100;
  auto engine = std::make_shared<FakeEngine>();
  std::optional<velmora::engine::NetworkSettings> at_start;
  auto o = host_over_stored(dir, stored, engine, at_start);
  json limited = settings::to_json(stored);
  limited["downloadLimitKbps"] = 256;
  limited["uploadLimitKbps"] = 64;
  limited["incomingConnections"] = false;
  json bad_port = limited;
  bad_port["listeningPort"] = 0;
  json huge = limited;
  // 18446744073709551615 times 1024 does not fit in 64 bits. The result must stop at the maximum,
  // where plain multiplication would wrap to 18446744073709550592. Flipping `incomingConnections`
  // as well makes this entry end in `in`, unlike the first one's `out`.
  huge["uploadLimitKbps"] = std::numeric_limits<uint64_t>::max();
  huge["incomingConnections"] = true;
  std::stringstream in, out, err;
  for (const auto& r : std::vector<json>{
           {{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", limited}}}},
           {{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settings", bad_port}}}},
           {{"id", 3}, {"cmd", "save_settings"}, {"args", {{"settings", huge}}}},
       })
    in << r.dump() << "\n";
  ASSERT_EQ(headless::run_host(o, in, out, err), 0) << err.str();
  ASSERT_TRUE(at_start);
  // Written only when the engine is made, so it still shows the file's values after the saves: 100
  // * 1024 and no upload limit.
  EXPECT_EQ(*at_start, (velmora::engine::NetworkSettings{100 * 1024, 0, true}));
  // The failed save never reaches the engine; a limit too large to count in bytes is unlimited in effect.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"network 262144 65536 out",
                                                       "network 262144 18446744073709551615 in"}));
}

// The proxy password stays in the store: the window's record, which never carries it, saves
// without losing it, and the engine gets it with the rest of the network settings.
TEST(CommandBridge, TheStoredProxyPasswordReachesTheEngineWhenTheWindowSaves) {
  TestDir dir;
  auto stored = settings::Settings::defaults();
  stored.download_location = (dir.path / "dl").string();
  stored.proxy_type = settings::ProxyType::Socks5;
  stored.proxy_host = "127.0.0.1";
  stored.proxy_username = "me";
  stored.proxy_password = "pw";
  auto engine = std::make_shared<FakeEngine>();
  std::optional<velmora::engine::NetworkSettings> at_start;
  auto o = host_over_stored(dir, stored, engine, at_start);
  std::stringstream in, out, err;
  in << json{{"id", 1}, {"cmd", "get_settings"}}.dump() << "\n";
  ASSERT_EQ(headless::run_host(o, in, out, err), 0) << err.str();
  json window;
  std::stringstream lines(out.str());
  for (std::string line; std::getline(lines, line);)
    if (auto j = json::parse(line); j.value("id", 0) == 1) window = j["ok"];
  EXPECT_FALSE(window.contains("proxyPassword"));
  EXPECT_EQ(window["proxyPasswordSet"], true);
  // The flag goes too, so the record sent back says neither the password nor that one is stored;
  // it has to come from the store.
  window.erase("proxyPasswordSet");
  window["proxyPort"] = 1081;
  window["encryption"] = "require";
  window["portMapping"] = true;
  window["networkInterface"] = "lo";

  // New streams, because the first input has been read to its end. The host is started again over
  // the same folder, so the password is loaded from the file as after a restart.
  std::stringstream in2, out2, err2;
  in2 << json{{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settings", window}}}}.dump() << "\n";
  ASSERT_EQ(headless::run_host(o, in2, out2, err2), 0) << err2.str();
  EXPECT_NE(out2.str().find("\"id\":2,\"ok\":null"), std::string::npos) << out2.str();
  ASSERT_TRUE(at_start && at_start->proxy);
  EXPECT_EQ(at_start->proxy->password, "pw");
  auto applied = engine->network();
  ASSERT_TRUE(applied && applied->proxy);
  EXPECT_EQ(applied->proxy->host, "127.0.0.1");
  EXPECT_EQ(applied->proxy->port, 1081);
  EXPECT_EQ(applied->proxy->username, "me");
  EXPECT_EQ(applied->proxy->password, "pw");
  EXPECT_EQ(applied->encryption, velmora::engine::EncryptionPolicy::Require);
  EXPECT_TRUE(applied->port_mapping);
  EXPECT_EQ(applied->interface_name, "lo");
  // Nothing the window saw or the log holds carries it.
  EXPECT_EQ(out.str().find("\"pw\""), std::string::npos);
  EXPECT_EQ(err.str().find("pw"), std::string::npos);
  EXPECT_EQ(err2.str().find("pw"), std::string::npos);
}

TEST(CommandBridge, AnEngineThatCannotApplyTheNetworkSettingsIsTheAnswerAfterTheSave) {
  auto engine = std::make_shared<FakeEngine>();
  // Applying fails after the settings are written: the answer is the error with its detail joined
  // by ": ", and the next read still returns the new limit, so a client can't take an error here
  // to mean that nothing was saved.
  engine->network_failure = Error("error listening on TCP", {"no free TCP ports in range 4240..4260"});
  json changed = settings::to_json(settings::Settings::defaults());
  changed["uploadLimitKbps"] = 10;
  auto run = run_requests({
      {{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", changed}}}},
      {{"id", 2}, {"cmd", "get_settings"}},
  }, engine);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answers[1]["error"], "error listening on TCP: no free TCP ports in range 4240..4260");
  EXPECT_EQ(run.answers[2]["ok"]["uploadLimitKbps"], 10);  // saved all the same
}

TEST(CommandBridge, MalformedRequestLinesAreAnsweredNotFatal) {
  // The host is driven directly: run_requests can send only well-formed JSON and drops answers
  // without an integer id, and both are needed here.
  TestDir dir;
  headless::HostOptions o;
  o.data_dir = dir.path;
  o.start_snapshots = false;
  auto engine = std::make_shared<FakeEngine>();
  o.make_engine = [engine](std::string, std::filesystem::path, uint16_t, velmora::engine::NetworkSettings)
      -> engine::Task<std::shared_ptr<engine::TorrentEngine>> { co_return engine; };
  std::stringstream in("not json\n{\"id\":1,\"cmd\":5}\n{\"id\":2,\"cmd\":\"get_settings\",\"args\":[]}\n"
                       "{\"id\":\"s\",\"cmd\":\"list_torrents\"}\n"),
      out, err;
  ASSERT_EQ(headless::run_host(o, in, out, err), 0);
  std::vector<json> lines;
  std::string line;
  while (std::getline(out, line)) lines.push_back(json::parse(line));
  // The `ready` line plus one answer for each of the four lines; a bad line must not end the run
  // or go unanswered.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], json({{"ready", true}}));
  // A line that cannot be parsed has no id to repeat, so its answer carries null; otherwise the id
  // comes back as sent, whether a number or a string.
  auto bad = [](json id, const char* text) {
    return json({{"kind", "answer"}, {"id", id}, {"error", text}, {"code", "invalid_input"}});
  };
  EXPECT_EQ(lines[1], bad(nullptr, "Invalid request: not a JSON object"));
  EXPECT_EQ(lines[2], bad(1, "Invalid request: `cmd` must be a string"));
  EXPECT_EQ(lines[3], bad(2, "Invalid request: `args` must be an object"));
  EXPECT_EQ(lines[4], json({{"kind", "answer"}, {"id", "s"}, {"ok", {{"torrents", json::array()}}}}));
}

}  // namespace
}  // namespace velmora::commands
