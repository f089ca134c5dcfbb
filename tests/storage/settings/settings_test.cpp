/*
 * Checks the settings record on its way from JSON to memory, to disk and back. read_settings and
 * parse_settings turn a JSON value or text into a record or an error, serialize_settings gives the
 * file's bytes, and to_json gives the window's record, which leaves secrets out. SettingsStore
 * ties these together: load reads the file, get returns the record in memory, and save validates
 * first, then updates file and memory, or neither on failure. The remote password is kept as a
 * hash and the proxy password in plain, so the two are tested apart.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "storage/settings/password.hpp"
#include "storage/settings/settings.hpp"
#include "support/fs.hpp"
#include "test_dir.hpp"

using namespace velmora;
using namespace velmora::settings;
using nlohmann::json;

namespace {

// Each value differs from its default, so a key the reader dropped would show up as a wrong value.
// The port and the upload limit sit at the top of their ranges. The remote, queue, schedule and
// network keys are absent, which lets the same record stand for an older file.
json valid_record() {
  return json::parse(R"({"downloadLocation":"/data/dl","askWhereToSave":false,"launchAtLogin":true,
    "continueInBackground":false,"completionNotifications":false,"defaultClientPromptDismissed":true,
    "confirmRemove":false,"confirmDeleteFiles":false,"downloadLimitKbps":10,"uploadLimitKbps":18446744073709551615,
    "listeningPort":65535,"incomingConnections":false,"appearance":"dark"})");
}

// A record that save accepts: the path is absolute and the port is not 0. The accented letters and
// quotes in the path make the writer and the reader handle UTF-8 and escaping. No password is set,
// so saving this record keeps whatever password the store already holds.
Settings custom() {
  Settings s = Settings::defaults();
  s.download_location = "/srv/t\u00e9l\u00e9\"chargements\"";
  s.listening_port = 6881;
  s.appearance = Appearance::Light;
  s.upload_limit_kbps = 512;
  return s;
}

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the bytes can be read back at once. The parent folder has to exist already.
void write(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(SettingsReader, AcceptsFullRecord) {
  auto r = read_settings(valid_record());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->download_location, "/data/dl");
  EXPECT_TRUE(r->default_client_prompt_dismissed);
  // The largest 64-bit value has to arrive unchanged; a detour through a double or a signed
  // integer would alter it.
  EXPECT_EQ(r->upload_limit_kbps, UINT64_MAX);
  EXPECT_EQ(r->listening_port, 65535);
  EXPECT_EQ(r->appearance, Appearance::Dark);
}

// The messages are compared in full, so rewording one in the reader means changing it here.
// Numbers are judged by their JSON type as well as their value: 2.0 is refused like 1.5 because
// both are floats. Port 0 passes here because only save rejects it.
TEST(SettingsReader, ErrorsNameTheKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;  // empty: accepted
  } cases[] = {
      {"missing key", [](json& j) { j.erase("confirmRemove"); }, "missing field `confirmRemove`"},
      {"missing appearance", [](json& j) { j.erase("appearance"); }, "missing field `appearance`"},
      {"string for bool", [](json& j) { j["askWhereToSave"] = "true"; }, "invalid value for `askWhereToSave`: expected a boolean"},
      {"number for bool", [](json& j) { j["incomingConnections"] = 1; }, "invalid value for `incomingConnections`: expected a boolean"},
      {"fraction", [](json& j) { j["downloadLimitKbps"] = 1.5; }, "invalid value for `downloadLimitKbps`: expected a non-negative integer that fits 64 bits"},
      {"whole float", [](json& j) { j["uploadLimitKbps"] = 2.0; }, "invalid value for `uploadLimitKbps`: expected a non-negative integer that fits 64 bits"},
      {"negative", [](json& j) { j["uploadLimitKbps"] = -1; }, "invalid value for `uploadLimitKbps`: expected a non-negative integer that fits 64 bits"},
      {"string for number", [](json& j) { j["listeningPort"] = "4240"; }, "invalid value for `listeningPort`: expected an integer from 0 to 65535"},
      {"port 70000", [](json& j) { j["listeningPort"] = 70000; }, "invalid value for `listeningPort`: expected an integer from 0 to 65535"},
      {"unknown appearance", [](json& j) { j["appearance"] = "Dark"; }, "invalid value for `appearance`: expected one of `system`, `light`, `dark`"},
      {"path not string", [](json& j) { j["downloadLocation"] = nullptr; }, "invalid value for `downloadLocation`: expected a string"},
      {"port 0 read fine", [](json& j) { j["listeningPort"] = 0; }, ""},
      {"unknown key ignored", [](json& j) { j["theme"] = "x"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit cannot hide or cause the error of the next.
    json j = valid_record();
    c.edit(j);
    auto r = read_settings(j);
    if (*c.message) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    } else {
      // The text after the check is evaluated only when the check fails, so error() is not called
      // on a result that holds a record.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    }
  }
  EXPECT_EQ(read_settings(json::array()).error().message, "invalid type: expected a settings object");
}

// The base record has this flag set to true, so false can only come from the fallback. Other keys
// of the base record, such as confirmRemove, are errors when absent.
TEST(SettingsReader, MissingPromptFlagIsFalse) {
  json j = valid_record();
  j.erase("defaultClientPromptDismissed");
  auto r = read_settings(j);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->default_client_prompt_dismissed);
}

TEST(SettingsReader, TextDuplicatesAndSyntax) {
  std::string text = valid_record().dump();
  // Position 1 is just after the opening brace, so appearance occurs twice, first as light and
  // then as dark. Both values are valid and only the repetition can fail. It has to be tested on
  // text because a parsed JSON object holds one value per key.
  text.insert(1, "\"appearance\":\"light\",");
  auto dup = parse_settings(text);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `appearance`");

  auto bad = parse_settings("{\n  \"downloadLocation\": nope\n}");
  ASSERT_FALSE(bad);
  // The bare word nope stands on the second line of the text. The column is left open because it
  // depends on how the parser counts.
  EXPECT_NE(bad.error().message.find("line 2, column"), std::string::npos) << bad.error().message;
}

// Fixes the file format: key order, two-space indent, null for unset limits and no newline at the
// end. A new setting has to be added here at its exact place. Neither password nor the hash has a
// line, since none is set.
TEST(SettingsFile, ExactBytes) {
  Settings s = Settings::defaults();
  s.download_location = "/home/a \"b\"";
  EXPECT_EQ(serialize_settings(s),
            "{\n"
            "  \"downloadLocation\": \"/home/a \\\"b\\\"\",\n"
            "  \"askWhereToSave\": true,\n"
            "  \"launchAtLogin\": false,\n"
            "  \"continueInBackground\": true,\n"
            "  \"completionNotifications\": true,\n"
            "  \"defaultClientPromptDismissed\": false,\n"
            "  \"confirmRemove\": true,\n"
            "  \"confirmDeleteFiles\": true,\n"
            "  \"downloadLimitKbps\": 0,\n"
            "  \"uploadLimitKbps\": 0,\n"
            "  \"listeningPort\": 4240,\n"
            "  \"incomingConnections\": true,\n"
            "  \"appearance\": \"system\",\n"
            "  \"remoteEnabled\": false,\n"
            "  \"remoteBindAddress\": \"127.0.0.1\",\n"
            "  \"remotePort\": 9091,\n"
            "  \"remoteUsername\": \"\",\n"
            "  \"remoteAllowedHosts\": [],\n"
            "  \"maxActiveDownloads\": 5,\n"
            "  \"maxActiveSeeds\": 0,\n"
            "  \"seedRatioLimit\": null,\n"
            "  \"seedTimeLimitMinutes\": null,\n"
            "  \"altDownloadLimitKbps\": 0,\n"
            "  \"altUploadLimitKbps\": 0,\n"
            "  \"altLimitsEnabled\": false,\n"
            "  \"altLimitsSchedule\": null,\n"
            "  \"sequentialByDefault\": false,\n"
            "  \"firstLastPiecesFirstByDefault\": false,\n"
            "  \"networkInterface\": \"\",\n"
            "  \"proxyType\": \"none\",\n"
            "  \"proxyHost\": \"\",\n"
            "  \"proxyPort\": 1080,\n"
            "  \"proxyUsername\": \"\",\n"
            "  \"proxyPeers\": true,\n"
            "  \"proxyTrackers\": true,\n"
            "  \"encryption\": \"prefer\",\n"
            "  \"portMapping\": false\n"
            "}");
  // The first 20 characters are the brace, the quoted first key and the colon. This shows that
  // to_json keeps the declared order too; a JSON object sorted by key would begin with
  // altDownloadLimitKbps.
  EXPECT_EQ(to_json(s).dump().substr(0, 20), "{\"downloadLocation\":");
}

// An absent file counts as a first start and not as an error, and loading alone must not create
// one.
TEST(SettingsStore, MissingFileGivesDefaultsAndWritesNothing) {
  TestDir d;
  auto store = SettingsStore::load(d.path / "settings.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get(), Settings::defaults());
  EXPECT_FALSE(std::filesystem::exists(d.path / "settings.json"));
}

TEST(SettingsStore, SaveThenLoadRoundTrips) {
  TestDir d;
  // The nested folder does not exist yet, so save has to create it.
  auto path = d.path / "nested" / "settings.json";
  auto store = *SettingsStore::load(path);
  ASSERT_TRUE(store->save(custom()));
  EXPECT_EQ(store->get(), custom());
  // Save writes to a temp file beside the target, and nothing of it may remain after a success.
  EXPECT_FALSE(std::filesystem::exists(d.path / "nested" / "settings.json.tmp"));
  EXPECT_EQ(*fs::read_file(path), serialize_settings(custom()));
  // A second store has no memory of the first, so its record can only come from the file.
  auto again = SettingsStore::load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get(), custom());
}

TEST(SettingsStore, LoadFailures) {
  TestDir d;
  auto path = d.path / "settings.json";
  json partial = valid_record();
  partial.erase("defaultClientPromptDismissed");
  partial["extra"] = 1;
  write(path, partial.dump());
  auto ok = SettingsStore::load(path);
  ASSERT_TRUE(ok);
  EXPECT_FALSE((*ok)->get().default_client_prompt_dismissed);
  // The next save writes every key (those the file lacked with their defaults; no password hash
  // while none is set) and drops the unknown one.
  ASSERT_TRUE((*ok)->save((*ok)->get()));
  auto written = json::parse(*fs::read_file(path));
  EXPECT_EQ(written.size(), to_json(Settings::defaults()).size());
  EXPECT_FALSE(written.contains("extra"));

  // An empty file is invalid, unlike an absent one. The others fail in turn on syntax, on the
  // top-level type and on the record's contents, yet all give the same general message, with the
  // detail in the single cause.
  for (const char* bytes : {"", "{", "[]", R"({"listeningPort":70000})"}) {
    write(path, bytes);
    auto r = SettingsStore::load(path);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().message, "Settings file is invalid");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(*fs::read_file(path), bytes) << "load must not touch the file";
  }

  // The file has to go first, because a folder cannot be created under a name already in use.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // metadata readable, contents not
  auto unreadable = SettingsStore::load(path);
  ASSERT_FALSE(unreadable);
  // The chain text joins the message and its cause with a colon, so this also checks that the
  // system's reason is kept.
  EXPECT_EQ(unreadable.error().chain_text(), "Could not read settings: Is a directory");
}

TEST(SettingsStore, SaveChecksInOrderAndFailuresChangeNothing) {
  TestDir d;
  auto path = d.path / "settings.json";
  auto store = *SettingsStore::load(path);
  ASSERT_TRUE(store->save(custom()));
  const std::string before = *fs::read_file(path);

  Settings s = custom();
  // Both fields are wrong at once, and the port error is the one reported, so the port is checked
  // before the path. With the port set to 1, the lowest one allowed, the path error comes through.
  s.listening_port = 0;
  s.download_location = "relative";
  EXPECT_EQ(store->save(s).error().message, "Listening port must be between 1 and 65535");
  s.listening_port = 1;
  EXPECT_EQ(store->save(s).error().message, "Download location must be absolute");
  EXPECT_EQ(store->get(), custom());
  EXPECT_EQ(*fs::read_file(path), before);

  // As root permission bits do not stop writes: put a folder where the temp file must go,
  // and a regular file where the parent folder must be.
  std::filesystem::create_directories(d.path / "settings.json.tmp" / "x");
  // This record is valid, so the failure can only come from writing. Memory must then still hold
  // the old record, or it would differ from the file until the next start.
  Settings changed = custom();
  changed.listening_port = 9000;
  auto r = store->save(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory");
  EXPECT_EQ(store->get(), custom());
  EXPECT_EQ(*fs::read_file(path), before);

  write(d.path / "blocker", "x");
  // Loading succeeds with defaults although the parent is a regular file: a path that cannot exist
  // is treated like a missing file. Only save reports the obstacle.
  auto blocked = *SettingsStore::load(d.path / "blocker" / "settings.json");
  EXPECT_EQ(blocked->save(changed).error().message, "Not a directory");
  EXPECT_EQ(blocked->get(), Settings::defaults());
}

// Records a and b differ in three fields. A reader that got the port of one with the path or
// appearance of the other would match neither, and is counted as mixed.
TEST(SettingsStore, ReadersNeverSeeAMixedRecord) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  Settings a = custom(), b = custom();
  a.listening_port = 1111;
  a.download_location = "/a";
  a.appearance = Appearance::Dark;
  b.listening_port = 2222;
  b.download_location = "/b";
  b.appearance = Appearance::Light;
  // Saved before the readers start; otherwise they could see the defaults, which match neither
  // record and would count as mixed.
  ASSERT_TRUE(store->save(a));

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Settings s = store->get();
        bool is_a = s.listening_port == 1111 && s.download_location == "/a" && s.appearance == Appearance::Dark;
        bool is_b = s.listening_port == 2222 && s.download_location == "/b" && s.appearance == Appearance::Light;
        if (!is_a && !is_b) ++mixed;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      // The two writers are out of step: at i = 0 the first saves b and the second saves a, then
      // they swap on each round. That makes 200 saves that keep switching the record.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->save((i + t) % 2 ? a : b));
    });
  }
  // The writers are joined before stop is set, so the readers keep going through every save.
  // Setting stop first would let them leave early, and joining the readers first would never end.
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without a single read, the count of mixed records would be 0 and prove nothing.
  EXPECT_GT(reads.load(), 0);
  // File and memory end equal.
  EXPECT_EQ(*fs::read_file(d.path / "settings.json"), serialize_settings(store->get()));
}

// ---- remote control keys ---------------------------------------------------------------------

TEST(RemoteSettings, OlderFilesReadWithDefaults) {
  auto r = read_settings(valid_record());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->remote_enabled);
  EXPECT_EQ(r->remote_bind_address, "127.0.0.1");
  EXPECT_EQ(r->remote_port, 9091);
  EXPECT_EQ(r->remote_username, "");
  EXPECT_EQ(r->remote_password_hash, "");
  // The plain password is an optional that is unset here, which is different from an empty string:
  // unset leaves the stored password alone, while empty removes it.
  EXPECT_FALSE(r->remote_password);
  EXPECT_TRUE(r->remote_allowed_hosts.empty());
}

TEST(RemoteSettings, WrongTypesAreRefusedByName) {
  const std::pair<const char*, json> cases[] = {
      {"remoteEnabled", "yes"},          {"remotePort", 70000},
      {"remotePort", -1},                {"remoteBindAddress", 1},
      {"remoteUsername", nullptr},       {"remotePassword", 5},
      {"remotePasswordHash", "plain"},   {"remoteAllowedHosts", "a.example"},
      {"remoteAllowedHosts", json::array({"a", 1})},
  };
  for (const auto& [key, value] : cases) {
    json v = valid_record();
    v[key] = value;
    auto r = read_settings(v);
    ASSERT_FALSE(r) << key << " = " << value;
    // The backticks on both sides matter: with them, an error about remotePasswordHash does not
    // pass for one about remotePassword. A bad element inside the host list is reported under the
    // name of the list.
    EXPECT_NE(r.error().message.find(std::string("`") + key + "`"), std::string::npos) << r.error().message;
  }
}

TEST(RemoteSettings, PasswordIsStoredOnlyAsASaltedHash) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  Settings s = custom();
  s.remote_enabled = true;
  s.remote_username = "admin";
  s.remote_password = "correct horse";
  ASSERT_TRUE(store->save(s));
  const Settings saved = store->get();
  // Save turns the plain password into the hash and clears it, so the record in memory does not
  // hold it either.
  EXPECT_FALSE(saved.remote_password);
  ASSERT_TRUE(is_password_hash(saved.remote_password_hash)) << saved.remote_password_hash;
  EXPECT_TRUE(verify_password("correct horse", saved.remote_password_hash));
  // One letter short, to show that the whole password counts and not just its beginning.
  EXPECT_FALSE(verify_password("correct hors", saved.remote_password_hash));
  const std::string file = *fs::read_file(d.path / "settings.json");
  EXPECT_EQ(file.find("correct horse"), std::string::npos);
  EXPECT_NE(file.find(saved.remote_password_hash), std::string::npos);
  // The window's form carries neither the password nor its hash.
  auto window = to_json(saved);
  EXPECT_FALSE(window.contains("remotePassword"));
  EXPECT_FALSE(window.contains("remotePasswordHash"));
  EXPECT_EQ(window.dump().find(saved.remote_password_hash), std::string::npos);
  EXPECT_EQ(window["remotePasswordSet"], true);
  // With no hash stored the key is left out altogether, not written as false.
  EXPECT_FALSE(to_json(custom()).contains("remotePasswordSet"));

  // The same password hashes differently each time (fresh salt).
  s.remote_password = "correct horse";
  ASSERT_TRUE(store->save(s));
  EXPECT_NE(store->get().remote_password_hash, saved.remote_password_hash);
  EXPECT_TRUE(verify_password("correct horse", store->get().remote_password_hash));
}

// The window never receives the password, so a record without one has to mean no change. The
// remotePassword key thus has three meanings: absent keeps the stored hash, an empty string
// removes it, and other text is hashed and replaces it.
TEST(RemoteSettings, SavingTheWindowsRecordKeepsTheStoredHash) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  Settings s = custom();
  s.remote_password = "secret";
  ASSERT_TRUE(store->save(s));
  const std::string hash = store->get().remote_password_hash;

  // What the window sends back: get_settings' record with a change, no password keys.
  json window = to_json(store->get());
  window["listeningPort"] = 7000;
  window["remotePasswordHash"] = "pbkdf2-sha256$1$00$" + std::string(64, '0');  // ignored
  // The reader lets this hash through because it has the expected form, unlike the word plain in
  // the test above. It is the store that keeps its own hash instead, as the check after the save
  // shows.
  auto next = read_settings(window);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(store->save(*next));
  EXPECT_EQ(store->get().remote_password_hash, hash);
  EXPECT_EQ(store->get().listening_port, 7000);

  // An empty new password removes it.
  window["remotePassword"] = "";
  ASSERT_TRUE(store->save(*read_settings(window)));
  EXPECT_EQ(store->get().remote_password_hash, "");
}

// Someone may write a password into the file by hand. Load hashes it and rewrites the file at
// once, without waiting for the next save, and the new file equals the serialized record in
// memory.
TEST(RemoteSettings, PlainPasswordInTheFileIsReplacedByItsHashOnLoad) {
  TestDir d;
  json v = valid_record();
  v["remotePassword"] = "typed by hand";
  write(d.path / "settings.json", v.dump());
  auto store = SettingsStore::load(d.path / "settings.json");
  ASSERT_TRUE(store) << store.error().chain_text();
  EXPECT_TRUE(verify_password("typed by hand", (*store)->get().remote_password_hash));
  const std::string file = *fs::read_file(d.path / "settings.json");
  EXPECT_EQ(file.find("typed by hand"), std::string::npos);
  EXPECT_EQ(file, serialize_settings((*store)->get()));
}

TEST(RemoteSettings, SaveRefusesUnsafeOrInvalidRemoteSettings) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  struct Case {
    std::string address;
    uint16_t port;
    std::optional<std::string> password;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"127.0.0.1", 0, std::nullopt, "Remote control port must be between 1 and 65535"},
      {"localhost", 9091, std::nullopt, "Remote control address must be an IP address"},
      {"0.0.0.0", 9091, std::nullopt, "Remote control needs a password when it listens beyond this computer"},
      {"0.0.0.0", 9091, std::string(""), "Remote control needs a password when it listens beyond this computer"},
      {"::1", 9091, std::nullopt, ""},
      {"127.0.0.2", 9091, std::nullopt, ""},
      {"0.0.0.0", 9091, std::string("pw"), ""},
  };
  for (const auto& c : cases) {
    Settings s = custom();
    s.remote_enabled = true;
    s.remote_bind_address = c.address;
    s.remote_port = c.port;
    s.remote_password = c.password;
    auto r = store->save(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, c.error);
    }
    ASSERT_TRUE(store->save(custom()));  // resets the password for the next case
    Settings clear = custom();
    // The empty string is what removes the hash. The save before it carries no password and so
    // keeps the stored one, which would otherwise carry over into the next case.
    clear.remote_password = "";
    ASSERT_TRUE(store->save(clear));
  }
}

TEST(RemoteSettings, ListenersSeeEverySuccessfulSave) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  std::vector<uint16_t> seen;
  store->on_saved([&](const Settings& s) { seen.push_back(s.remote_port); });
  Settings s = custom();
  s.remote_port = 1234;
  ASSERT_TRUE(store->save(s));
  // Port 0 is refused even though remote control is off in this record. The proxy port differs: it
  // is not checked while no proxy is used. The listener must not hear of the refused save, so seen
  // keeps its one entry.
  s.remote_port = 0;
  ASSERT_FALSE(store->save(s));
  EXPECT_EQ(seen, std::vector<uint16_t>{1234});
}

TEST(ControlSettings, ReadWrittenAndRefusedByName) {
  json j = valid_record();
  j["maxActiveDownloads"] = 2;
  j["maxActiveSeeds"] = 7;
  j["seedRatioLimit"] = 1.505;
  j["seedTimeLimitMinutes"] = 90;
  j["altDownloadLimitKbps"] = 50;
  j["altUploadLimitKbps"] = 10;
  j["altLimitsEnabled"] = true;
  j["altLimitsSchedule"] = json::parse(R"({"from": "22:30", "to": "06:00", "days": [5, 1, 1]})");
  j["sequentialByDefault"] = true;
  j["firstLastPiecesFirstByDefault"] = true;
  auto r = read_settings(j);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(r->max_active_downloads, 2u);
  // The rounding happens on reading, so the record already holds 1.51 when it is written, and the
  // round trip below compares equal.
  EXPECT_EQ(r->seed_ratio_limit, 1.51);  // two decimals
  EXPECT_EQ(r->seed_time_limit_minutes, 90u);
  ASSERT_TRUE(r->alt_limits_schedule);
  // Times are held as minutes since midnight, here 1350.
  EXPECT_EQ(r->alt_limits_schedule->from_minute, 22 * 60 + 30);
  // The days are sorted and repeats dropped, so 5, 1, 1 becomes 1, 5. Two schedules that mean the
  // same therefore compare equal and are written alike.
  EXPECT_EQ(r->alt_limits_schedule->days, (std::vector<uint8_t>{1, 5}));
  // What is written reads back as the same record.
  auto again = parse_settings(serialize_settings(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(to_json(*r)["altLimitsSchedule"].dump(), R"({"from":"22:30","to":"06:00","days":[1,5]})");

  const std::pair<const char*, json> bad[] = {
      {"maxActiveDownloads", -1},
      {"maxActiveSeeds", 2000000},
      {"seedRatioLimit", 0.05},
      {"seedRatioLimit", "2"},
      {"seedTimeLimitMinutes", 0},
      {"altUploadLimitKbps", 1.5},
      {"altLimitsEnabled", "yes"},
      {"sequentialByDefault", nullptr},
      {"altLimitsSchedule", json::parse(R"({"from": "24:00", "to": "06:00", "days": [1]})")},
      {"altLimitsSchedule", json::parse(R"({"from": "7:00", "to": "06:00", "days": [1]})")},
      {"altLimitsSchedule", json::parse(R"({"from": "07:00", "to": "06:00", "days": [7]})")},
      {"altLimitsSchedule", json::parse(R"({"from": "07:00", "to": "06:00"})")},
      {"altLimitsSchedule", "22:00-06:00"},
  };
  // In the schedules, the hour needs two digits and ends at 23, days run from 0 to 6, and the days
  // list is required. An error inside a schedule still names altLimitsSchedule, the key the user
  // can find in the file.
  for (const auto& [key, value] : bad) {
    json b = valid_record();
    b[key] = value;
    auto e = read_settings(b);
    ASSERT_FALSE(e) << key << " " << value.dump();
    EXPECT_NE(e.error().message.find(std::string("`") + key + "`"), std::string::npos) << e.error().message;
  }
}

TEST(ControlSettings, AlternativeLimitsFollowTheSwitchAndTheSchedule) {
  constexpr unsigned kDay = 24 * 60;
  // Minutes counted from the start of the week, with day 0 as Sunday. Monday noon, at(1, 12, 0),
  // is 1440 + 720 = 2160.
  auto at = [](unsigned day, unsigned h, unsigned m) { return day * kDay + h * 60 + m; };
  Settings s = Settings::defaults();
  EXPECT_FALSE(alt_limits_active(s, at(1, 12, 0)));
  s.alt_limits_enabled = true;
  EXPECT_TRUE(alt_limits_active(s, at(1, 12, 0)));
  // The switch alone turns the limits on, so it has to be off again before the schedule can be
  // tested by itself.
  s.alt_limits_enabled = false;
  // Friday and Saturday nights, crossing midnight into the next day.
  s.alt_limits_schedule = Settings::Schedule{22 * 60, 6 * 60, {5, 6}};
  const std::pair<unsigned, bool> cases[] = {
      {at(5, 21, 59), false}, {at(5, 22, 0), true},  {at(6, 5, 59), true}, {at(6, 6, 0), false},
      {at(6, 23, 0), true},   {at(0, 3, 0), true},   {at(0, 22, 30), false}, {at(4, 23, 0), false},
      {at(0, 3, 0) + 7 * kDay, true},  // a minute count past the week wraps
  };
  // The start minute is inside the window and the end minute is outside. A night belongs to the
  // day it began: Sunday 03:00 is active because Saturday is listed, while Sunday 22:30 is not, as
  // Sunday is missing. In the last case 180 + 10080 = 10260 falls back to 180, again Sunday 03:00.
  for (const auto& [minute, active] : cases) EXPECT_EQ(alt_limits_active(s, minute), active) << minute;
  // Within one day; from == to covers the whole day.
  s.alt_limits_schedule = Settings::Schedule{9 * 60, 17 * 60, {1}};
  EXPECT_TRUE(alt_limits_active(s, at(1, 9, 0)));
  EXPECT_FALSE(alt_limits_active(s, at(1, 17, 0)));
  EXPECT_FALSE(alt_limits_active(s, at(2, 10, 0)));
  // Equal times could also be read as an empty window. Here they cover all of Wednesday, and the
  // limits end at the first minute of Thursday.
  s.alt_limits_schedule = Settings::Schedule{0, 0, {3}};
  EXPECT_TRUE(alt_limits_active(s, at(3, 23, 59)));
  EXPECT_FALSE(alt_limits_active(s, at(4, 0, 0)));
}

TEST(NetworkSettings, OlderFilesReadWithDefaultsAndNewKeysRoundTrip) {
  auto old = read_settings(valid_record());
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->network_interface, "");
  EXPECT_EQ(old->proxy_type, ProxyType::None);
  EXPECT_EQ(old->proxy_port, 1080);
  EXPECT_FALSE(old->proxy_password);
  EXPECT_TRUE(old->proxy_peers);
  EXPECT_TRUE(old->proxy_trackers);
  EXPECT_EQ(old->encryption, Encryption::Prefer);
  EXPECT_FALSE(old->port_mapping);

  json j = valid_record();
  j["networkInterface"] = "wg0";
  j["proxyType"] = "socks5";
  j["proxyHost"] = "127.0.0.1";
  j["proxyPort"] = 9050;
  j["proxyUsername"] = "me";
  j["proxyPassword"] = "pw";
  j["proxyPeers"] = false;
  j["proxyTrackers"] = false;
  j["encryption"] = "require";
  j["portMapping"] = true;
  auto r = read_settings(j);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->network_interface, "wg0");
  EXPECT_EQ(r->proxy_type, ProxyType::Socks5);
  EXPECT_EQ(r->proxy_port, 9050);
  EXPECT_EQ(r->proxy_password, "pw");
  EXPECT_EQ(r->encryption, Encryption::Require);
  EXPECT_TRUE(r->port_mapping);
  auto again = parse_settings(serialize_settings(*r));
  // The file carries the proxy password, so the record read back is equal with the password
  // included.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);

  const std::pair<const char*, json> bad[] = {
      {"networkInterface", 1},     {"proxyType", "socks4"}, {"proxyType", true},   {"proxyHost", nullptr},
      {"proxyPort", 65536},        {"proxyPort", -1},       {"proxyUsername", 2},  {"proxyPassword", false},
      {"proxyPeers", "yes"},       {"proxyTrackers", 0},    {"encryption", "on"},  {"portMapping", "true"},
  };
  for (const auto& [key, value] : bad) {
    json b = valid_record();
    b[key] = value;
    auto e = read_settings(b);
    ASSERT_FALSE(e) << key << " " << value.dump();
    EXPECT_NE(e.error().message.find(std::string("`") + key + "`"), std::string::npos) << e.error().message;
  }
}

TEST(NetworkSettings, ProxyPasswordIsWriteOnlyAndTheFileIsPrivate) {
  TestDir d;
  const auto path = d.path / "settings.json";
  auto store = *SettingsStore::load(path);
  Settings s = custom();
  s.proxy_type = ProxyType::Socks5;
  s.proxy_host = "127.0.0.1";
  s.proxy_username = "me";
  s.proxy_password = "hunter2";
  ASSERT_TRUE(store->save(s));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, because it holds a password in plain.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file keeps it (SOCKS5 sends it in plain); the window's record never carries it.
  EXPECT_NE(fs::read_file(path)->find("\"proxyPassword\": \"hunter2\""), std::string::npos);
  json window = to_json(store->get());
  EXPECT_FALSE(window.contains("proxyPassword"));
  EXPECT_EQ(window.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(window["proxyPasswordSet"], true);
  EXPECT_FALSE(to_json(custom()).contains("proxyPasswordSet"));

  // The window saves its record back without the password: the stored one stays.
  window["proxyPort"] = 1081;
  // The flag only informs the window. It is removed to show that keeping the password does not
  // depend on it being sent back.
  window.erase("proxyPasswordSet");
  ASSERT_TRUE(store->save(*read_settings(window)));
  EXPECT_EQ(store->get().proxy_password, "hunter2");
  EXPECT_EQ(store->get().proxy_port, 1081);
  // A new one replaces it; "" removes it.
  window["proxyPassword"] = "correct horse";
  ASSERT_TRUE(store->save(*read_settings(window)));
  EXPECT_EQ(store->get().proxy_password, "correct horse");
  window["proxyPassword"] = "";
  ASSERT_TRUE(store->save(*read_settings(window)));
  // An empty password is stored as no password at all, so the key also disappears from the file.
  EXPECT_FALSE(store->get().proxy_password);
  EXPECT_EQ(fs::read_file(path)->find("proxyPassword"), std::string::npos);
}

TEST(NetworkSettings, AnEarlierReadableFileWithAPasswordIsClosedOnLoad) {
  TestDir d;
  const auto path = d.path / "settings.json";
  json v = valid_record();
  v["proxyPassword"] = "typed by hand";
  write(path, v.dump());
  // The mode is set explicitly because the one a new file gets depends on the umask of the test
  // run. 0644 lets every user read it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto store = SettingsStore::load(path);
  ASSERT_TRUE(store) << store.error().chain_text();
  // Unlike the remote password, this one stays as typed, since the proxy has to be sent the
  // password itself. Load therefore narrows the file's permissions instead of hiding the text.
  EXPECT_EQ((*store)->get().proxy_password, "typed by hand");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NetworkSettings, SaveRefusesWhatTheNetworkCannotUse) {
  TestDir d;
  auto store = *SettingsStore::load(d.path / "settings.json");
  struct Case {
    std::string interface_name;
    ProxyType type;
    std::string host;
    uint16_t port;
    std::string error;  // empty: saved
  };
  // Save asks the system as well as checking the form: lo is accepted because the device exists,
  // while no-such-dev0 is well formed but not found. A comma or colon makes a name invalid, so a
  // list or an alias cannot be given. The proxy host may be a name or an address, IPv6 included.
  const Case cases[] = {
      {"lo", ProxyType::None, "", 1080, ""},
      {"no-such-dev0", ProxyType::None, "", 1080, "Network interface no-such-dev0 was not found"},
      {"wg0,eth0", ProxyType::None, "", 1080, "Network interface name is invalid"},
      {"lo:1", ProxyType::None, "", 1080, "Network interface name is invalid"},
      {"", ProxyType::Socks5, "127.0.0.1", 0, "Proxy port must be between 1 and 65535"},
      {"", ProxyType::Socks5, "", 1080, "Proxy host is required"},
      {"", ProxyType::Socks5, "proxy host", 1080, "Proxy host is invalid"},
      {"", ProxyType::Socks5, "localhost", 1080, ""},
      {"", ProxyType::Socks5, "::1", 1080, ""},
      // Not checked while no proxy is used.
      {"", ProxyType::None, "", 0, ""},
  };
  for (const auto& c : cases) {
    Settings s = custom();
    s.network_interface = c.interface_name;
    s.proxy_type = c.type;
    s.proxy_host = c.host;
    s.proxy_port = c.port;
    auto r = store->save(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.interface_name << " " << c.host << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.interface_name << " " << c.host;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// A host name the resolver cannot answer, asked in a network namespace of its own (nothing but a
// loopback that is down), so that no query leaves this machine.
TEST(NetworkSettings, AProxyHostThatDoesNotResolveIsRefused) {
  TestDir d;
  // The namespace change would otherwise stay with the test process and cut off later tests. The
  // child reports through its exit code, since a failed check in it would not reach the parent: 0
  // is right, 1 is wrong, and 3 means no namespace was given.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Creating a network namespace usually needs privileges. _exit ends the child without running
    // destructors or exit handlers, so it neither destroys its copy of d nor goes on with the
    // remaining tests.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    auto store = SettingsStore::load(d.path / "settings.json");
    Settings s = custom();
    s.proxy_type = ProxyType::Socks5;
    s.proxy_host = "proxy.velmora.invalid";
    auto r = (*store)->save(s);
    // The refusal must carry the resolver's reason as a cause and must come before anything is
    // written.
    const bool right = !r && r.error().message == "Proxy host proxy.velmora.invalid could not be resolved" &&
                       !r.error().causes.empty() && !std::filesystem::exists(d.path / "settings.json");
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so this check has to come before the two
  // that use it.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel refused a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
