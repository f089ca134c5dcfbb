// The remote-control server's protections, driven over raw HTTP against the real server on
// 127.0.0.1 (a port the system picks) with a scripted engine behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_engine.hpp"
#include "http_client.hpp"
#include "remote/server.hpp"
#include "storage/settings/password.hpp"
#include "support/async.hpp"
#include "test_dir.hpp"

using namespace velmora;
using nlohmann::json;

namespace {

// What post() puts in the request head. An empty host or an unset optional leaves that header out
// altogether, so tests can name just the fields they care about.
struct Headers {
  std::string host = "127.0.0.1";
  std::optional<std::string> session;
  std::optional<std::string> auth;  // "user:password", sent as Basic
};

// Encodes three bytes into four characters and pads the rest. "admin:wrong" has 11 bytes: three
// full groups give 12 characters, then the two bytes left give three characters and one '=', 16 in
// all. Empty input matches none of the branches and gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise sign-extend
    // and overwrite the bits of its neighbours.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    // The byte sits at the top of a 24-bit value, so the first character needs no mask and the
    // second holds the last two bits followed by zeros.
    uint32_t v = uint8_t(in[i]) << 16;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Each test calls start() itself, because the password and the allowed hosts differ between tests.
// Members are destroyed in reverse order, so server_ is released before the runtime it runs on and
// before the folder that holds its settings.
class RemoteServerTest : public ::testing::Test {
 protected:
  // An empty password leaves password_hash unset, and the server then asks for no login. The
  // function returns void because ASSERT_TRUE needs that.
  void start(std::string password = "", std::vector<std::string> allowed = {}) {
    auto store = settings::SettingsStore::load(dir_.path / "settings.json");
    ASSERT_TRUE(store);
    settings_ = *store;
    engine_ = std::make_shared<velmora::testing::FakeEngine>();
    methods_ = std::make_shared<remote::Methods>(engine_, settings_, dir_.path);
    remote::ServerConfig config;
    config.port = 0;
    config.username = "admin";
    if (!password.empty()) config.password_hash = settings::hash_password(password);
    config.allowed_hosts = std::move(allowed);
    auto server = remote::RemoteServer::start(runtime_.executor(), config, methods_);
    ASSERT_TRUE(server) << server.error().chain_text();
    server_ = *server;
  }
  void TearDown() override {
    // server_ is still null when start() gave up early.
    if (server_) server_->stop();
  }

  // Opens a new connection for each request and writes the head by hand, so a test can send a head
  // that an ordinary client library would not. The body is read only when the reply has a
  // Content-Length; otherwise r.body stays empty.
  media_test::Reply post(const std::string& body, const Headers& h = {}, const std::string& target = "/transmission/rpc",
                         const std::string& method = "POST") {
    media_test::Connection c(server_->port(), 10);
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    // Omitting the line, rather than sending an empty value, is what the last row of the host
    // table relies on.
    if (!h.host.empty()) req += "Host: " + h.host + "\r\n";
    if (h.session) req += "X-Transmission-Session-Id: " + *h.session + "\r\n";
    if (h.auth) req += "Authorization: Basic " + base64(*h.auth) + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    c.send_raw(req);
    auto r = c.read_head();
    if (auto cl = r.header("Content-Length")) r.body = c.read_body(std::stoull(*cl));
    return r;
  }
  // The session id, from the 409 every client sees first.
  std::string session(std::optional<std::string> auth = std::nullopt) {
    // When a password is set, the credentials have to go along: the login is checked before the
    // session id, so without them the answer would be 401 and not the 409 that carries the id.
    auto r = post("{}", {.auth = auth});
    EXPECT_EQ(r.status, 409);
    return r.header("X-Transmission-Session-Id").value_or("");
  }
  // Makes two requests: one to fetch the session id, then the real one. A 200 does not mean the
  // method worked, as failures are reported in "result", so callers check that as well. A body
  // that is not JSON gives a discarded value instead of an exception.
  json call(const std::string& body, std::optional<std::string> auth = std::nullopt) {
    auto id = session(auth);
    auto r = post(body, {.session = id, .auth = auth});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  TestDir dir_;
  async::Runtime runtime_{2};
  std::shared_ptr<settings::SettingsStore> settings_;
  std::shared_ptr<velmora::testing::FakeEngine> engine_;
  std::shared_ptr<remote::Methods> methods_;
  std::shared_ptr<remote::RemoteServer> server_;
};

TEST_F(RemoteServerTest, SessionIdHandshake) {
  start();
  auto first = post(R"({"method":"session-get"})");
  EXPECT_EQ(first.status, 409);
  auto id = first.header("X-Transmission-Session-Id");
  ASSERT_TRUE(id);
  EXPECT_GE(id->size(), 32u);
  // A wrong id is treated like a missing one.
  EXPECT_EQ(post(R"({"method":"session-get"})", {.session = "wrong"}).status, 409);
  for (std::string target : {"/transmission/rpc", "/transmission/rpc/"}) {
    // Each post() uses a new connection, so the id has to stay valid across connections.
    auto ok = post(R"({"method":"session-get","tag":7})", {.session = *id}, target);
    ASSERT_EQ(ok.status, 200) << target;
    auto body = json::parse(ok.body);
    EXPECT_EQ(body["result"], "success");
    EXPECT_EQ(body["tag"], 7);
    EXPECT_EQ(body["arguments"]["rpc-version"], 17);
    EXPECT_EQ(body["arguments"]["session-id"], *id);
  }
  // The valid id is sent so that 404 and 405 can only come from the path and the method, not from
  // the session check.
  EXPECT_EQ(post("{}", {.session = *id}, "/transmission/web/").status, 404);
  EXPECT_EQ(post("", {.session = *id}, "/transmission/rpc", "GET").status, 405);
}

TEST_F(RemoteServerTest, HostCheckAgainstRebinding) {
  // The wildcard covers names below example.org but not example.org itself. IP literals and
  // localhost pass without being listed, whatever the port, and localhost also in capitals or with
  // a trailing dot.
  start("", {"nas.home", "*.example.org"});
  struct Case {
    std::string host;
    int status;  // 409: passed the check (no session id sent)
  };
  const Case cases[] = {
      {"127.0.0.1", 409},       {"127.0.0.1:9091", 409}, {"localhost", 409},     {"LOCALHOST.:9091", 409},
      {"[::1]:9091", 409},      {"192.168.1.20", 409},   {"nas.home", 409},      {"a.example.org:80", 409},
      {"evil.example", 421},    {"example.org", 421},    {"nas.home.evil", 421}, {"", 421},
  };
  // "nas.home.evil" shows that a listed name has to match to its end and not just as a prefix.
  // Refused hosts get 421 before the session check is reached.
  for (const auto& c : cases) EXPECT_EQ(post("{}", {.host = c.host}).status, c.status) << "Host: " << c.host;
}

TEST_F(RemoteServerTest, BasicAuthenticationAndLockOut) {
  start("s3cret");
  auto none = post("{}");
  // No session id was sent either, so 401 instead of 409 shows that the login is checked first.
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(none.header("WWW-Authenticate").value_or("").starts_with("Basic realm=")) << none.header("WWW-Authenticate").value_or("");
  EXPECT_EQ(post("{}", {.auth = "admin:wrong"}).status, 401);
  // The right password under another user name fails as well.
  EXPECT_EQ(post("{}", {.auth = "root:s3cret"}).status, 401);
  auto answer = call(R"({"method":"session-get","arguments":{"fields":["version"]}})", "admin:s3cret");
  EXPECT_EQ(answer["result"], "success");
  // Repeated failures lock the address out, right password included.
  for (int i = 0; i < remote::kMaxFailedLogins; ++i) EXPECT_EQ(post("{}", {.auth = "admin:guess"}).status, 401);
  // 403 comes even with the right password, so the lock-out is looked at before the credentials
  // are. The next request sends none and gets 403 too.
  EXPECT_EQ(post("{}", {.auth = "admin:s3cret"}).status, 403);
  EXPECT_EQ(post("{}").status, 403);
}

TEST_F(RemoteServerTest, OversizedRequestsAreRefusedAndTheServerKeepsServing) {
  start();
  {
    media_test::Connection c(server_->port(), 10);
    // Announces 2,000,000 bytes but sends none, so the refusal has to come from the header alone;
    // a server that waited for the body would not answer. post() cannot build this, as it always
    // sends the true length.
    c.send_raw("POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 413);
  }
  {
    media_test::Connection c(server_->port(), 10);
    c.send_raw("POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 431);
  }
  {
    media_test::Connection c(server_->port(), 10);
    c.send_raw("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 400);
  }
  // A normal call at the end shows that none of the refused connections took the server down.
  EXPECT_EQ(call(R"({"method":"session-get"})")["result"], "success");
}

TEST_F(RemoteServerTest, MalformedCallsAnswerErrorsAndTheServerKeepsServing) {
  start();
  // Each body has a fault of its own, and result_contains is the part of the message that names
  // it, so a call refused for some other reason fails the test.
  struct Case {
    std::string body;
    std::string result_contains;
  };
  const Case cases[] = {
      {"not json", "invalid JSON"},
      {"[1,2]", "must be a JSON object"},
      {R"({"method":5})", "`method`"},
      {R"({"arguments":{}})", "`method`"},
      {R"({"method":"torrent-get","arguments":[]})", "`arguments` must be an object"},
      {R"({"method":"torrent-get","tag":"x"})", "`tag`"},
      {R"({"method":"no-such-method"})", "method name not recognized"},
      {R"({"method":"torrent-get","arguments":{}})", "`fields`"},
      {R"({"method":"torrent-get","arguments":{"fields":"id"}})", "`fields`"},
      {R"({"method":"torrent-get","arguments":{"fields":["id"],"ids":[-1]}})", "`ids`"},
      {R"({"method":"torrent-get","arguments":{"fields":["id"],"ids":{"a":1}}})", "`ids`"},
      {R"({"method":"torrent-remove","arguments":{"ids":[1],"delete-local-data":"yes"}})", "`delete-local-data`"},
      {R"({"method":"torrent-add","arguments":{}})", "exactly one of"},
      {R"({"method":"torrent-add","arguments":{"metainfo":"%%%"}})", "`metainfo`"},
      {R"({"method":"torrent-add","arguments":{"filename":"relative.torrent"}})", "absolute"},
      {R"({"method":"session-set","arguments":{"peer-port":0}})", "`peer-port`"},
      {R"({"method":"session-set","arguments":{"alt-speed-enabled":true}})", "not supported"},
      {R"({"method":"session-set","arguments":{"speed-limit-down":50}})", "speed-limit-down-enabled"},
      {R"({"method":"torrent-verify","arguments":{"ids":[1]}})", "not supported"},
      {R"({"method":"queue-move-top","arguments":{"ids":[1]}})", "not supported"},
      {R"({"method":"port-test"})", "not available"},
      {R"({"method":"free-space","arguments":{"path":"relative"}})", "`path`"},
  };
  // One id serves the entire table, which also shows that a failed call does not use it up.
  const std::string id = session();
  for (const auto& c : cases) {
    auto r = post(c.body, {.session = id});
    // Faults in a call travel in "result" under a 200; other statuses are for requests turned away
    // before the method is looked at.
    ASSERT_EQ(r.status, 200) << c.body;
    auto body = json::parse(r.body, nullptr, false);
    // Also catches a body that did not parse, before the next line looks up "result" in it.
    ASSERT_TRUE(body.is_object()) << r.body;
    const auto result = body["result"].get<std::string>();
    EXPECT_NE(result, "success") << c.body;
    EXPECT_NE(result.find(c.result_contains), std::string::npos) << c.body << " -> " << result;
  }
  // The tag is echoed on a failure too.
  EXPECT_EQ(json::parse(post(R"({"method":"nope","tag":42})", {.session = id}).body)["tag"], 42);
  EXPECT_EQ(call(R"({"method":"session-get"})")["result"], "success");
}

TEST_F(RemoteServerTest, SessionSetChangesTheSettingsAndTheEngine) {
  start();
  // Turning off the alternative speed asks for nothing new and is accepted, whereas turning it on
  // is refused as "not supported" in the table of malformed calls.
  auto r = call(R"({"method":"session-set","arguments":{"speed-limit-down":100,"speed-limit-down-enabled":true,
                   "peer-port":51413,"alt-speed-enabled":false}})");
  EXPECT_EQ(r["result"], "success") << r;
  EXPECT_EQ(settings_->get().download_limit_kbps, 100u);
  EXPECT_EQ(settings_->get().listening_port, 51413);
  auto calls = engine_->calls();
  // The setting is kept in units of 1024 bytes and the engine gets bytes: 100 * 1024 = 102400.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "network 102400 0 in"), calls.end());
  r = call(R"({"method":"session-set","arguments":{"speed-limit-down-enabled":false}})");
  EXPECT_EQ(r["result"], "success");
  // A disabled limit is stored as 0, and session-get below reads that 0 back as
  // speed-limit-down-enabled: false.
  EXPECT_EQ(settings_->get().download_limit_kbps, 0u);
  auto got = call(R"({"method":"session-get","arguments":{"fields":["speed-limit-down-enabled","peer-port"]}})");
  // Comparing the entire object shows that just the requested fields come back, and that the port
  // survived the second session-set.
  EXPECT_EQ(got["arguments"], json({{"speed-limit-down-enabled", false}, {"peer-port", 51413}}));
}

// Walks one RemoteControl through a series of settings. apply() brings the server in line with the
// record it is given, and port() is empty whenever no server runs.
TEST(RemoteControl, FollowsTheSettings) {
  TestDir dir;
  async::Runtime runtime{2};
  auto store = *settings::SettingsStore::load(dir.path / "settings.json");
  auto methods = std::make_shared<remote::Methods>(std::make_shared<velmora::testing::FakeEngine>(), store, dir.path);
  remote::RemoteControl control(runtime.executor(), methods);
  // A copy: the edits below reach the control only through apply() and are never saved to the
  // store.
  auto s = store->get();
  ASSERT_TRUE(control.apply(s));
  EXPECT_FALSE(control.port());
  s.remote_enabled = true;
  s.remote_port = 0;  // not valid in a saved record; here: a port the system picks
  ASSERT_TRUE(control.apply(s));
  ASSERT_TRUE(control.port());
  // The same settings keep the running server.
  const auto port = *control.port();
  ASSERT_TRUE(control.apply(s));
  // The port was picked by the system, so an unchanged number is the sign that the server was not
  // restarted.
  EXPECT_EQ(control.port(), port);
  s.remote_bind_address = "::1";
  ASSERT_TRUE(control.apply(s));
  ASSERT_TRUE(control.port());
  s.remote_bind_address = "not an address";
  // When the new address fails, the server on the old one does not stay up either: port() is empty
  // afterwards.
  EXPECT_FALSE(control.apply(s));
  EXPECT_FALSE(control.port());
  s.remote_enabled = false;
  // Succeeds although the bad address is still in the record, as it does not matter while remote
  // control is off.
  ASSERT_TRUE(control.apply(s));
  EXPECT_FALSE(control.port());
}

}  // namespace

namespace {

// Builds one listing entry of 1000 bytes in total, of which have are present. Live figures exist
// only in the Live state and the error text only in Error, so the other states exercise the
// fallbacks.
engine::TorrentSummary summary(engine::TorrentId id, engine::TorrentState state, bool finished, uint64_t have) {
  engine::TorrentSummary t;
  t.id = id;
  // Forty characters ending in the last digit of the id, so hashes are distinct only while the ids
  // differ in that digit.
  t.info_hash = std::string(39, 'a') + std::to_string(id % 10);
  t.name = "t" + std::to_string(id);
  t.output_folder = "/dl";
  t.stats.state = state;
  t.stats.finished = finished;
  t.stats.total_bytes = 1000;
  t.stats.progress_bytes = have;
  t.stats.uploaded_bytes = 500;
  if (state == engine::TorrentState::Live) {
    t.stats.live = engine::LiveStats{};
    t.stats.live->download_bytes_per_sec = finished ? 0 : 2048;
    t.stats.live->snapshot.peer_stats.live = 3;
    t.stats.live->time_remaining = std::chrono::seconds(12);
  }
  if (state == engine::TorrentState::Error) t.stats.error = "disk full";
  return t;
}

}  // namespace

TEST_F(RemoteServerTest, TorrentGetMapsStatesAndSelectsIds) {
  start();
  using S = engine::TorrentState;
  std::vector<engine::TorrentSummary> listing{summary(1, S::Paused, false, 100), summary(2, S::Initializing, false, 250),
                                              summary(3, S::Live, false, 500), summary(4, S::Live, true, 1000),
                                              summary(5, S::Error, false, 0)};
  // Captured by reference so that the erase further down shows up in the next listing the server
  // asks for.
  engine_->on_list = [&listing](int) { return listing; };
  auto r = call(R"({"method":"torrent-get","arguments":{"fields":["id","status","error","errorString","percentDone",
                   "leftUntilDone","rateDownload","peersSendingToUs","eta","uploadRatio","isFinished","no-such-field"]}})");
  ASSERT_EQ(r["result"], "success") << r;
  const auto& t = r["arguments"]["torrents"];
  ASSERT_EQ(t.size(), 5u);
  // Row one: 100 of 1000 bytes is 0.1 with 900 left. The initializing torrent reports 0.0 although
  // it has 250 bytes and so 750 left. The finished one has 3 live peers but none sending, since it
  // downloads nothing. An eta of -1 stands where there are no live figures.
  struct Expect {
    int status, error;
    double percent;
    int left, rate, sending, eta;
  };
  const Expect expected[] = {
      {0, 0, 0.1, 900, 0, 0, -1}, {2, 0, 0.0, 750, 0, 0, -1}, {4, 0, 0.5, 500, 2048, 3, 12},
      {6, 0, 1.0, 0, 0, 0, 12},   {0, 3, 0.0, 1000, 0, 0, -1},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(t[i].dump());
    EXPECT_EQ(t[i]["id"], i + 1);
    EXPECT_EQ(t[i]["status"], expected[i].status);
    EXPECT_EQ(t[i]["error"], expected[i].error);
    EXPECT_DOUBLE_EQ(t[i]["percentDone"].get<double>(), expected[i].percent);
    EXPECT_EQ(t[i]["leftUntilDone"], expected[i].left);
    EXPECT_EQ(t[i]["rateDownload"], expected[i].rate);
    EXPECT_EQ(t[i]["peersSendingToUs"], expected[i].sending);
    EXPECT_EQ(t[i]["eta"], expected[i].eta);
    // False for all five, the fully downloaded torrent 4 included.
    EXPECT_EQ(t[i]["isFinished"], false);
    // An unknown field is left out silently and does not fail the call.
    EXPECT_FALSE(t[i].contains("no-such-field"));
  }
  EXPECT_EQ(t[4]["errorString"], "disk full");

  // By id and by hash; "recently-active" names the live ones and what was removed since.
  auto some = call(R"({"method":"torrent-get","arguments":{"fields":["id"],"ids":[2,")" + listing[3].info_hash + R"("]}})");
  EXPECT_EQ(some["arguments"]["torrents"], json::parse(R"([{"id":2},{"id":4}])"));
  // The full listing above was the server's last sight of torrent 1, so it has to remember ids
  // between calls to report this one as removed. Initializing counts as active here, so torrent 2
  // appears; the failed torrent 5 does not.
  listing.erase(listing.begin());  // torrent 1 goes
  auto recent = call(R"({"method":"torrent-get","arguments":{"fields":["id"],"ids":"recently-active"}})");
  EXPECT_EQ(recent["arguments"]["torrents"], json::parse(R"([{"id":2},{"id":3},{"id":4}])"));
  EXPECT_EQ(recent["arguments"]["removed"], json::parse("[1]"));
  // The table form: the keys, then one row per torrent.
  auto table = call(R"({"method":"torrent-get","arguments":{"fields":["id","status"],"ids":[3],"format":"table"}})");
  // The row [3,4] is id 3 with status 4, in the order of the requested fields.
  EXPECT_EQ(table["arguments"]["torrents"], json::parse(R"([["id","status"],[3,4]])"));
}
