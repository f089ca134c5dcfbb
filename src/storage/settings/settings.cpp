/*
 * Turns settings text into a checked record and back, and runs the store that shares that record
 * between threads. Text passes through parse_settings, which catches syntax errors and duplicate
 * keys, into read_settings, which fills the required fields and hands the optional groups to
 * read_remote, read_controls and read_network; the first bad key ends the read. On the way out,
 * record_json builds the common object, to which to_json adds only "is set" flags and
 * serialize_settings adds the stored hash and proxy password. A save merges the kept passwords
 * from the current record, writes the file, swaps the copy in memory and then calls the listeners,
 * in that order.
 */
#include "storage/settings/settings.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <set>

#include <glib.h>

#include "storage/settings/password.hpp"
#include "support/fs.hpp"

namespace velmora::settings {
namespace {

using nlohmann::json;

// Indexed by the enum's value, and read back by casting the index: the order must match
// Appearance.
constexpr std::array<std::string_view, 3> kAppearanceNames{"system", "light", "dark"};
// It holds the proxy password: its owner alone may read it.
constexpr mode_t kFileMode = 0600;
// Same order as ProxyType; read_network casts the matched index straight to the enum.
constexpr std::array<std::string_view, 2> kProxyTypeNames{"none", "socks5"};
// Same order as Encryption, for the same reason.
constexpr std::array<std::string_view, 3> kEncryptionNames{"prefer", "require", "disable"};

std::string backquoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// The one wording for a bad value, for example "invalid value for `remotePort`: expected an
// integer from 0 to 65535".
Error invalid(std::string_view key, std::string_view expected) {
  return Error("invalid value for " + backquoted(key) + ": expected " + std::string(expected));
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the position that
// follows is what a user needs.
std::string strip_exception_id(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// A missing key is an error here, so callers with an optional key test contains() first. Nothing
// is converted: 0, 1 and "true" are refused.
Result<bool> read_bool(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field " + backquoted(key));
  if (!it->is_boolean()) return fail(invalid(key, "a boolean"));
  return it->get<bool>();
}

// Reads an integer from 0 to `max`, with `expected` as the wording for a refusal. As in read_bool,
// a missing key fails. The range is checked before callers narrow the result, so a port of 65536
// is refused instead of wrapping to 0.
Result<uint64_t> read_u64(const json& obj, std::string_view key, uint64_t max, std::string_view expected) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field " + backquoted(key));
  // Integers without sign are number_unsigned; negative ones number_integer; fractions and
  // anything beyond 64 bits number_float.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // A value above `max` falls through to the shared failure at the end.
    if (v <= max) return v;
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    // Not negative, as just tested, so the cast keeps the value. The parser stores such numbers as
    // unsigned; this branch serves JSON values built in code from signed integers.
    uint64_t v = static_cast<uint64_t>(it->get<int64_t>());
    if (v <= max) return v;
  }
  return fail(invalid(key, expected));
}

// The remote-control keys: each may be absent (files of earlier versions), never of a wrong type.
Status read_remote(const json& v, Settings& s) {
  if (v.contains("remoteEnabled")) {
    auto r = read_bool(v, "remoteEnabled");
    if (!r) return fail(r.error());
    s.remote_enabled = *r;
  }
  // 0 passes here but not in save(): reading checks form, saving checks whether the record can be
  // used.
  if (v.contains("remotePort")) {
    auto r = read_u64(v, "remotePort", 65535, "an integer from 0 to 65535");
    if (!r) return fail(r.error());
    s.remote_port = static_cast<uint16_t>(*r);
  }
  struct TextField {
    std::string_view key;
    std::string Settings::* field;
  };
  // Pairs each key with the member it fills, so a further text key needs only a new row.
  static constexpr TextField kTexts[] = {
      {"remoteBindAddress", &Settings::remote_bind_address},
      {"remoteUsername", &Settings::remote_username},
      {"remotePasswordHash", &Settings::remote_password_hash},
  };
  for (const auto& t : kTexts) {
    auto it = v.find(t.key);
    if (it == v.end()) continue;
    if (!it->is_string()) return fail(invalid(t.key, "a string"));
    s.*t.field = it->get<std::string>();
  }
  // An empty hash means no password and is let through; other text must have the form
  // hash_password writes.
  if (!s.remote_password_hash.empty() && !is_password_hash(s.remote_password_hash))
    return fail(invalid("remotePasswordHash", "a password hash"));
  // Stays nullopt when the key is absent, which differs from "": load() and save() take "" as a
  // request to remove the password.
  if (auto it = v.find("remotePassword"); it != v.end()) {
    if (!it->is_string()) return fail(invalid("remotePassword", "a string"));
    s.remote_password = it->get<std::string>();
  }
  if (auto it = v.find("remoteAllowedHosts"); it != v.end()) {
    if (!it->is_array()) return fail(invalid("remoteAllowedHosts", "a list of host names"));
    for (const auto& h : *it) {
      if (!h.is_string()) return fail(invalid("remoteAllowedHosts", "a list of host names"));
      // Appends, so it relies on `s` coming in with an empty list, as read_settings passes it.
      s.remote_allowed_hosts.push_back(h.get<std::string>());
    }
  }
  return {};
}

// "HH:MM" as minutes after midnight.
std::optional<uint16_t> read_clock(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  // The length check comes first: it keeps the fixed indexes below within the string.
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  const int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  // "07:30" gives 7 * 60 + 30 = 450; the largest result is 23:59, or 1439. "24:00" is refused.
  return uint16_t(h * 60 + m);
}

// The reverse of read_clock: 450 gives "07:30". Eight bytes hold even the largest uint16_t, 65535,
// which prints as "1092:15" and a terminator.
std::string clock_text(uint16_t minute) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u:%02u", unsigned(minute / 60), unsigned(minute % 60));
  return buf;
}

// All three keys are required, and each failure gives the same message, which shows the whole
// expected shape. Null is handled by the caller.
Result<Settings::Schedule> read_schedule(const json& v) {
  constexpr std::string_view kExpected = R"(null or {"from": "HH:MM", "to": "HH:MM", "days": [0-6]})";
  if (!v.is_object()) return fail(invalid("altLimitsSchedule", kExpected));
  Settings::Schedule out;
  auto from = v.find("from"), to = v.find("to"), days = v.find("days");
  if (from == v.end() || to == v.end() || days == v.end() || !days->is_array())
    return fail(invalid("altLimitsSchedule", kExpected));
  auto f = read_clock(*from), t = read_clock(*to);
  if (!f || !t) return fail(invalid("altLimitsSchedule", kExpected));
  out.from_minute = *f;
  out.to_minute = *t;
  // The set sorts and removes repeats, so [5, 1, 5] becomes [1, 5]. That is the form Schedule
  // promises for `days`, and it lets two equal schedules compare equal.
  std::set<uint8_t> seen;
  for (const auto& d : *days) {
    // Tests the full 64-bit value before narrowing; 257 cut to uint8_t would pass as day 1.
    if (!d.is_number_unsigned() || d.get<uint64_t>() > 6) return fail(invalid("altLimitsSchedule", kExpected));
    seen.insert(uint8_t(d.get<uint64_t>()));
  }
  out.days.assign(seen.begin(), seen.end());
  return out;
}

// The queue, seeding-goal, alternative-limit and new-torrent keys: each may be absent (files of
// earlier versions), never of a wrong type.
Status read_controls(const json& v, Settings& s) {
  struct CountField {
    std::string_view key;
    uint64_t Settings::* field;
  };
  static constexpr CountField kCounts[] = {
      {"maxActiveDownloads", &Settings::max_active_downloads},
      {"maxActiveSeeds", &Settings::max_active_seeds},
      {"altDownloadLimitKbps", &Settings::alt_download_limit_kbps},
      {"altUploadLimitKbps", &Settings::alt_upload_limit_kbps},
  };
  for (const auto& c : kCounts) {
    if (!v.contains(c.key)) continue;
    // Queue sizes beyond a million are as good as none, and stay within libtorrent's int.
    const bool queue = c.key.starts_with("max");
    auto r = queue ? read_u64(v, c.key, 1'000'000, "an integer from 0 to 1000000")
                   : read_u64(v, c.key, UINT64_MAX, "a non-negative integer that fits 64 bits");
    if (!r) return fail(r.error());
    s.*c.field = *r;
  }
  struct BoolField {
    std::string_view key;
    bool Settings::* field;
  };
  static constexpr BoolField kBools[] = {
      {"altLimitsEnabled", &Settings::alt_limits_enabled},
      {"sequentialByDefault", &Settings::sequential_by_default},
      {"firstLastPiecesFirstByDefault", &Settings::first_last_pieces_first_by_default},
  };
  for (const auto& b : kBools) {
    if (!v.contains(b.key)) continue;
    auto r = read_bool(v, b.key);
    if (!r) return fail(r.error());
    s.*b.field = *r;
  }
  // Null and an absent key both leave the field nullopt, meaning no goal. A number is checked
  // before it is rounded: 1.236 becomes 123.6, rounds to 124 and is stored as 1.24, while 0.099 is
  // refused, not raised to 0.1.
  if (auto it = v.find("seedRatioLimit"); it != v.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0.1 || it->get<double>() > 1e6)
      return fail(invalid("seedRatioLimit", "null or a number from 0.1"));
    // Two decimals, as the window shows and edits it.
    s.seed_ratio_limit = std::round(it->get<double>() * 100.0) / 100.0;
  }
  if (auto it = v.find("seedTimeLimitMinutes"); it != v.end() && !it->is_null()) {
    auto r = read_u64(v, "seedTimeLimitMinutes", 100'000'000, "null or an integer from 1 to 100000000");
    // Replaces read_u64's own error and refuses 0, which read_u64 accepts: no time limit is
    // written as null, not as 0.
    if (!r || *r == 0) return fail(invalid("seedTimeLimitMinutes", "null or an integer from 1 to 100000000"));
    s.seed_time_limit_minutes = *r;
  }
  // Null means no schedule, which is what record_json writes when there is none.
  if (auto it = v.find("altLimitsSchedule"); it != v.end() && !it->is_null()) {
    auto r = read_schedule(*it);
    if (!r) return fail(r.error());
    s.alt_limits_schedule = std::move(*r);
  }
  return {};
}

// One of `names`, as its index; the message lists them.
template <size_t N>
Result<size_t> read_choice(const json& v, std::string_view key, const std::array<std::string_view, N>& names) {
  // A missing key, a value that is not a string and an unknown name all reach the message below.
  // Callers test contains() first, so for them an absent key keeps the default. Names match
  // exactly, with case.
  if (auto it = v.find(key); it != v.end() && it->is_string()) {
    for (size_t i = 0; i < N; ++i)
      if (it->get_ref<const std::string&>() == names[i]) return i;
  }
  std::string expected = "one of ";
  // Builds, for example, "one of `prefer`, `require`, `disable`": the comma goes before each name
  // but the first.
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return fail(invalid(key, expected));
}

// The network keys: each may be absent (files of earlier versions), never of a wrong type.
Status read_network(const json& v, Settings& s) {
  struct TextField {
    std::string_view key;
    std::string Settings::* field;
  };
  static constexpr TextField kTexts[] = {
      {"networkInterface", &Settings::network_interface},
      {"proxyHost", &Settings::proxy_host},
      {"proxyUsername", &Settings::proxy_username},
  };
  for (const auto& t : kTexts) {
    auto it = v.find(t.key);
    if (it == v.end()) continue;
    if (!it->is_string()) return fail(invalid(t.key, "a string"));
    s.*t.field = it->get<std::string>();
  }
  // Kept apart from the table because the field is optional: absent stays nullopt, and "" stays
  // distinct from it until the store handles it.
  if (auto it = v.find("proxyPassword"); it != v.end()) {
    if (!it->is_string()) return fail(invalid("proxyPassword", "a string"));
    s.proxy_password = it->get<std::string>();
  }
  if (v.contains("proxyPort")) {
    auto r = read_u64(v, "proxyPort", 65535, "an integer from 0 to 65535");
    if (!r) return fail(r.error());
    s.proxy_port = static_cast<uint16_t>(*r);
  }
  struct BoolField {
    std::string_view key;
    bool Settings::* field;
  };
  static constexpr BoolField kBools[] = {
      {"proxyPeers", &Settings::proxy_peers},
      {"proxyTrackers", &Settings::proxy_trackers},
      {"portMapping", &Settings::port_mapping},
  };
  for (const auto& b : kBools) {
    if (!v.contains(b.key)) continue;
    auto r = read_bool(v, b.key);
    if (!r) return fail(r.error());
    s.*b.field = *r;
  }
  if (v.contains("proxyType")) {
    auto r = read_choice(v, "proxyType", kProxyTypeNames);
    if (!r) return fail(r.error());
    // The index is below the size of kProxyTypeNames, so the cast yields a named enum value as
    // long as the array follows the enum.
    s.proxy_type = static_cast<ProxyType>(*r);
  }
  if (v.contains("encryption")) {
    auto r = read_choice(v, "encryption", kEncryptionNames);
    if (!r) return fail(r.error());
    s.encryption = static_cast<Encryption>(*r);
  }
  return {};
}

// A device name as the kernel takes it, and nothing that could read as another part of
// libtorrent's interface lists (",", ":", "[", spaces).
bool valid_interface_name(std::string_view name) {
  // IFNAMSIZ counts the terminating zero, so a name of exactly that length is already too long.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A host name or an IP address text: printable, no spaces, within DNS's length.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#') return false;
  return true;
}

// Whether the network part of `s` may be saved over `was` (the stored record).
Status check_network(const Settings& s, const Settings& was) {
  if (!s.network_interface.empty()) {
    if (!valid_interface_name(s.network_interface)) return fail("Network interface name is invalid");
    // Only a new choice must exist now: a tunnel that is down keeps its binding (fail closed).
    if (s.network_interface != was.network_interface && ::if_nametoindex(s.network_interface.c_str()) == 0)
      return fail("Network interface " + s.network_interface + " was not found");
  }
  // With the proxy off its other fields are not checked, so a half-filled form can be saved.
  if (s.proxy_type == ProxyType::None) return {};
  if (s.proxy_port == 0) return fail("Proxy port must be between 1 and 65535");
  if (s.proxy_host.empty()) return fail("Proxy host is required");
  if (!valid_host(s.proxy_host)) return fail("Proxy host is invalid");
  // An unchanged host of a proxy already in use is not looked up again, so other settings can be
  // saved while the name cannot be resolved, as when offline. Switching the proxy on looks the
  // host up even if its name is the same.
  if (s.proxy_host == was.proxy_host && was.proxy_type == s.proxy_type) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that the resolver does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(s.proxy_host.c_str(), nullptr, &hints, &found);
  // Only the result code matters, so the list is released at once. `found` stays null when the
  // lookup gives nothing.
  if (found) ::freeaddrinfo(found);
  if (rc != 0) return fail("Proxy host " + s.proxy_host + " could not be resolved", ::gai_strerror(rc));
  return {};
}

// The part shared by the window's record and the file. Passwords and the hash are left out on
// purpose: a secret added here would reach the window through to_json. The ordered type keeps keys
// in the order of insertion, so these lines fix the layout of the file.
nlohmann::ordered_json record_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["downloadLocation"] = s.download_location;
  j["askWhereToSave"] = s.ask_where_to_save;
  j["launchAtLogin"] = s.launch_at_login;
  j["continueInBackground"] = s.continue_in_background;
  j["completionNotifications"] = s.completion_notifications;
  j["defaultClientPromptDismissed"] = s.default_client_prompt_dismissed;
  j["confirmRemove"] = s.confirm_remove;
  j["confirmDeleteFiles"] = s.confirm_delete_files;
  j["downloadLimitKbps"] = s.download_limit_kbps;
  j["uploadLimitKbps"] = s.upload_limit_kbps;
  j["listeningPort"] = s.listening_port;
  j["incomingConnections"] = s.incoming_connections;
  j["appearance"] = appearance_name(s.appearance);
  j["remoteEnabled"] = s.remote_enabled;
  j["remoteBindAddress"] = s.remote_bind_address;
  j["remotePort"] = s.remote_port;
  j["remoteUsername"] = s.remote_username;
  j["remoteAllowedHosts"] = s.remote_allowed_hosts;
  j["maxActiveDownloads"] = s.max_active_downloads;
  j["maxActiveSeeds"] = s.max_active_seeds;
  // Null is written for no goal, so the key is present either way and the reader takes null as
  // nullopt. Both arms are wrapped because the conditional needs one common type.
  j["seedRatioLimit"] = s.seed_ratio_limit ? nlohmann::ordered_json(*s.seed_ratio_limit) : nlohmann::ordered_json(nullptr);
  j["seedTimeLimitMinutes"] =
      s.seed_time_limit_minutes ? nlohmann::ordered_json(*s.seed_time_limit_minutes) : nlohmann::ordered_json(nullptr);
  j["altDownloadLimitKbps"] = s.alt_download_limit_kbps;
  j["altUploadLimitKbps"] = s.alt_upload_limit_kbps;
  j["altLimitsEnabled"] = s.alt_limits_enabled;
  if (s.alt_limits_schedule) {
    nlohmann::ordered_json sch;
    sch["from"] = clock_text(s.alt_limits_schedule->from_minute);
    sch["to"] = clock_text(s.alt_limits_schedule->to_minute);
    sch["days"] = s.alt_limits_schedule->days;
    j["altLimitsSchedule"] = std::move(sch);
  } else {
    j["altLimitsSchedule"] = nullptr;
  }
  j["sequentialByDefault"] = s.sequential_by_default;
  j["firstLastPiecesFirstByDefault"] = s.first_last_pieces_first_by_default;
  j["networkInterface"] = s.network_interface;
  j["proxyType"] = proxy_type_name(s.proxy_type);
  j["proxyHost"] = s.proxy_host;
  j["proxyPort"] = s.proxy_port;
  j["proxyUsername"] = s.proxy_username;
  j["proxyPeers"] = s.proxy_peers;
  j["proxyTrackers"] = s.proxy_trackers;
  j["encryption"] = encryption_name(s.encryption);
  j["portMapping"] = s.port_mapping;
  return j;
}

}  // namespace

// Takes numeric addresses only and does no lookup, so "localhost" gives false.
bool is_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The manual switch wins: when it is on, the schedule is not looked at. Otherwise each listed day
// opens a window of `length` minutes from its start.
bool alt_limits_active(const Settings& s, unsigned minute_of_week) {
  if (s.alt_limits_enabled) return true;
  if (!s.alt_limits_schedule) return false;
  const auto& sch = *s.alt_limits_schedule;
  constexpr unsigned kDay = 24 * 60, kWeek = 7 * kDay;
  minute_of_week %= kWeek;
  // 22:00 to 06:00 is 1440 - 1320 + 360 = 480 minutes. Equal times give 1440, a full day.
  const unsigned length = sch.to_minute > sch.from_minute ? unsigned(sch.to_minute - sch.from_minute)
                                                          : kDay - sch.from_minute + sch.to_minute;
  for (uint8_t day : sch.days) {
    // Below kWeek for days 0 to 6 and times up to 23:59 (at most 10079), so the unsigned
    // subtraction below cannot wrap. For a Saturday start at 22:00 it is 6 * 1440 + 1320 = 9960;
    // Sunday 01:00 is minute 60, and (60 + 10080 - 9960) % 10080 = 180, inside a window of 480.
    const unsigned start = day * kDay + sch.from_minute;
    // Minutes since this day's start, wrapping from Saturday night into Sunday.
    const unsigned since = (minute_of_week + kWeek - start) % kWeek;
    if (since < length) return true;
  }
  return false;
}

// The enum value is the array index and is not range-checked: it must be one of the declared
// values.
std::string_view appearance_name(Appearance a) { return kAppearanceNames[static_cast<size_t>(a)]; }
std::string_view proxy_type_name(ProxyType t) { return kProxyTypeNames[static_cast<size_t>(t)]; }
std::string_view encryption_name(Encryption e) { return kEncryptionNames[static_cast<size_t>(e)]; }

std::string default_download_folder() {
  // The string belongs to GLib and must not be freed; it can be null when no such folder is set.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && *downloads) return fs::lossy_utf8(downloads);
  // No Downloads entry (a fresh account, a minimal desktop): a folder in the home, created at
  // start like any download folder. /tmp, whose files go at reboot, only without a usable home.
  const char* home = g_get_home_dir();
  if (home && home[0] == '/') {
    struct stat st{};
    // Creating a folder inside the home needs both write and search permission on it, hence the
    // two access flags.
    if (::stat(home, &st) == 0 && S_ISDIR(st.st_mode) && ::access(home, W_OK | X_OK) == 0) {
      std::string folder = home;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      // With trailing slashes gone, "/home/u/" gives "/home/u/Downloads". A home of "/" is
      // replaced by "", which gives "/Downloads" without a double slash.
      return fs::lossy_utf8((folder == "/" ? "" : folder) + "/Downloads");
    }
  }
  return "/tmp";
}

Settings Settings::defaults() {
  Settings s;
  s.download_location = default_download_folder();
  return s;
}

// Builds the record in a local, so a failure part way through leaves nothing half-read with the
// caller. Values keep their meaning as written: removing an empty proxy password and hashing a
// plain one are left to the store.
Result<Settings> read_settings(const json& v) {
  if (!v.is_object()) return fail("invalid type: expected a settings object");
  Settings s;
  auto loc = v.find("downloadLocation");
  if (loc == v.end()) return fail("missing field `downloadLocation`");
  if (!loc->is_string()) return fail(invalid("downloadLocation", "a string"));
  s.download_location = loc->get<std::string>();

  struct BoolField {
    std::string_view key;
    bool Settings::* field;
  };
  static constexpr BoolField kBools[] = {
      {"askWhereToSave", &Settings::ask_where_to_save},
      {"launchAtLogin", &Settings::launch_at_login},
      {"continueInBackground", &Settings::continue_in_background},
      {"completionNotifications", &Settings::completion_notifications},
      {"defaultClientPromptDismissed", &Settings::default_client_prompt_dismissed},
      {"confirmRemove", &Settings::confirm_remove},
      {"confirmDeleteFiles", &Settings::confirm_delete_files},
  };
  for (const auto& b : kBools) {
    // The one required-group key that may be absent; the others fail in read_bool.
    if (b.key == "defaultClientPromptDismissed" && !v.contains(b.key)) {
      s.*b.field = false;
      continue;
    }
    auto r = read_bool(v, b.key);
    if (!r) return fail(r.error());
    s.*b.field = *r;
  }
  constexpr std::string_view kLimit = "a non-negative integer that fits 64 bits";
  auto down = read_u64(v, "downloadLimitKbps", UINT64_MAX, kLimit);
  if (!down) return fail(down.error());
  auto up = read_u64(v, "uploadLimitKbps", UINT64_MAX, kLimit);
  if (!up) return fail(up.error());
  // Lets 0 through as remotePort does; save() refuses it.
  auto port = read_u64(v, "listeningPort", 65535, "an integer from 0 to 65535");
  if (!port) return fail(port.error());
  auto incoming = read_bool(v, "incomingConnections");
  if (!incoming) return fail(incoming.error());
  s.download_limit_kbps = *down;
  s.upload_limit_kbps = *up;
  s.listening_port = static_cast<uint16_t>(*port);
  s.incoming_connections = *incoming;

  auto app = v.find("appearance");
  if (app == v.end()) return fail("missing field `appearance`");
  // Covers both a value that is not a string and an unknown name, so one message serves the two.
  bool matched = false;
  if (app->is_string()) {
    const auto& name = app->get_ref<const std::string&>();
    for (size_t i = 0; i < kAppearanceNames.size(); ++i) {
      if (name == kAppearanceNames[i]) {
        s.appearance = static_cast<Appearance>(i);
        matched = true;
      }
    }
  }
  if (!matched) return fail("invalid value for `appearance`: expected one of `system`, `light`, `dark`");
  if (auto r = read_remote(v, s); !r) return fail(r.error());
  if (auto r = read_controls(v, s); !r) return fail(r.error());
  if (auto r = read_network(v, s); !r) return fail(r.error());
  return s;
}

// The parser by itself would accept a repeated key, so a callback has to watch for them during the
// parse.
Result<Settings> parse_settings(std::string_view text) {
  // Duplicate keys of the record object are refused; the callback sees each key as it is read.
  std::set<std::string> seen;
  std::string duplicate;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object; keys of nested objects, such as the schedule's "from", lie
    // deeper and are not checked. Only the first repeat is kept, for the message.
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    // True keeps the value: the callback only observes and must not filter anything out of the
    // result.
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    // Syntax errors are reported before duplicates, because the duplicate check runs only after a
    // complete parse.
    return fail(strip_exception_id(e.what()));
  }
  if (!duplicate.empty()) return fail("duplicate field " + backquoted(duplicate));
  return read_settings(v);
}

nlohmann::ordered_json to_json(const Settings& s) {
  auto j = record_json(s);
  // Only while one is set, so that without a password the window's record is the file's.
  if (!s.remote_password_hash.empty()) j["remotePasswordSet"] = true;
  // Presence alone is tested: load() and save() turn an empty password into nullopt, so a stored
  // one has text.
  if (s.proxy_password) j["proxyPasswordSet"] = true;
  return j;
}

std::string serialize_settings(const Settings& s) {
  std::string out;
  out.reserve(128);
  // nlohmann's pretty printer writes exactly this layout: brace lines, two-space indent,
  // "key": value, no final newline.
  auto j = record_json(s);
  // The secrets are appended after the common keys, and only here. A plain remote_password is not
  // written, so callers must hash it first, as load() and save() do.
  if (!s.remote_password_hash.empty()) j["remotePasswordHash"] = s.remote_password_hash;
  if (s.proxy_password) j["proxyPassword"] = *s.proxy_password;
  out = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::load(std::filesystem::path path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::make_shared<SettingsStore>(std::move(path), Settings::defaults());
  }
  auto bytes = fs::read_file(path);
  if (!bytes) return fail("Could not read settings", bytes.error().message);
  auto record = parse_settings(*bytes);
  if (!record) return fail("Settings file is invalid", record.error().chain_text());
  // In the store nullopt is the only form of "no password", which to_json and serialize_settings
  // rely on.
  if (record->proxy_password && record->proxy_password->empty()) record->proxy_password.reset();
  // A password written into a file others may read (by hand, or by an earlier version) is
  // closed to them at once.
  if (record->proxy_password && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), kFileMode);
  if (record->remote_password) {
    // A password typed into the file by hand: only its hash stays, on disk as in memory.
    record->remote_password_hash = record->remote_password->empty() ? "" : hash_password(*record->remote_password);
    record->remote_password.reset();
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    // The rewrite has to succeed: if it fails the load fails too, since the plain password would
    // still be on disk.
    if (auto r = fs::atomic_replace(path, serialize_settings(*record), tmp, kFileMode); !r)
      return fail("Could not read settings", r.error().message);
  }
  return std::make_shared<SettingsStore>(std::move(path), std::move(*record));
}

Settings SettingsStore::get() const {
  // Shared, so readers do not block one another; they wait only while save() swaps the record.
  std::shared_lock lock(lock_);
  return current_;
}

Status SettingsStore::save(Settings s) {
  // These checks need only `s`, so they run before any lock is taken.
  if (s.listening_port == 0) return fail("Listening port must be between 1 and 65535");
  if (s.download_location.empty() || s.download_location.front() != '/') {
    return fail("Download location must be absolute");
  }
  if (s.remote_port == 0) return fail("Remote control port must be between 1 and 65535");
  {
    std::string text = s.remote_bind_address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
      return fail("Remote control address must be an IP address");
  }
  // Held from reading the old record to the swap, so the passwords merged below come from the
  // record being replaced and not from one that another save is changing. get() uses a different
  // lock and is not held up by the lookup or the disk write.
  std::unique_lock writer(save_lock_);
  {
    Settings was = get();
    if (!s.proxy_password) s.proxy_password = was.proxy_password;
    if (auto r = check_network(s, was); !r) return r;
  }
  // Must follow the merge above: turning "" into nullopt earlier would make a request to remove
  // the password look like one to keep it.
  if (s.proxy_password && s.proxy_password->empty()) s.proxy_password.reset();
  if (s.remote_password) {
    s.remote_password_hash = s.remote_password->empty() ? "" : hash_password(*s.remote_password);
    s.remote_password.reset();
  } else {
    std::shared_lock lock(lock_);
    // Whatever hash the caller passed is overwritten, so a record from get() or from the window
    // cannot change the password by its hash.
    s.remote_password_hash = current_.remote_password_hash;
  }
  if (s.remote_enabled && s.remote_password_hash.empty() && !is_loopback_address(s.remote_bind_address))
    return fail("Remote control needs a password when it listens beyond this computer");
  auto parent = path_.parent_path();
  // A bare file name has no parent, and then there is no folder to create.
  if (!parent.empty()) {
    if (auto r = fs::create_dirs(parent); !r) return r;
  }
  auto tmp = path_;
  // "settings.json" becomes "settings.json.tmp" in the same folder, as a rename cannot cross file
  // systems.
  tmp.replace_extension("json.tmp");
  if (auto r = fs::atomic_replace(path_, serialize_settings(s), tmp, kFileMode); !r) return r;
  {
    std::unique_lock lock(lock_);
    // Reached only once the file is in place, so a failed write leaves the old record in force. It
    // copies because the listeners still need `s`.
    current_ = s;
  }
  // Released before the listeners run, so that one of them may call save() without deadlocking.
  writer.unlock();
  std::vector<std::function<void(const Settings&)>> listeners;
  {
    std::lock_guard l(listeners_lock_);
    // A copy, so that the calls run without the lock and a listener may itself call on_saved();
    // one added that way is first called by a later save.
    listeners = listeners_;
  }
  for (const auto& f : listeners) f(s);
  return {};
}

// Whatever the listener captures must stay valid as long as the store, since there is no way to
// remove it.
void SettingsStore::on_saved(std::function<void(const Settings&)> listener) {
  std::lock_guard l(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

}  // namespace velmora::settings
