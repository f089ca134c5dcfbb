// The remote-control protocol's HTTP side, without I/O: which requests reach a method and how the
// others are answered. Remote apps speak Transmission's JSON RPC (rpc-version 17): an HTTP POST of
// {"method", "arguments", "tag"} to /transmission/rpc (with or without a trailing slash).
//
// Every request passes, in order: the path; the Host check against DNS rebinding (a literal IP
// address, a loopback name, the bind address or an allowed name, else 421); Basic authentication
// when a password is set (401 with WWW-Authenticate; 403 for an address locked out after
// kMaxFailedLogins failures in a row); the session-id handshake against cross-site requests (409
// carrying X-Transmission-Session-Id, which every later call must send back); POST only (405);
// then the JSON body is read strictly. Body and head sizes are limited by the server (server.hpp).
//
// Gate is safe for concurrent use from any thread (one mutex around its lock-out table).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "storage/settings/settings.hpp"
#include "support/error.hpp"

namespace velmora::remote {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr char kSessionIdHeader[] = "X-Transmission-Session-Id";
inline constexpr int kMaxFailedLogins = 10;
inline constexpr std::chrono::minutes kLockOut{15};

// What the server runs with: the remote part of the settings.
struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 9091;
  std::string username;
  std::string password_hash;  // empty: no authentication
  std::vector<std::string> allowed_hosts;

  static ServerConfig from(const settings::Settings& s);
  bool operator==(const ServerConfig&) const = default;
};

// One call: the method name, its arguments (always an object) and the tag to echo, if any.
struct RpcCall {
  std::string method;
  nlohmann::json arguments = nlohmann::json::object();
  std::optional<nlohmann::json> tag;
};

// Reads a request body strictly: a JSON object whose "method" is a string, whose "arguments" (if
// present) is an object and whose "tag" (if present) is an integer. Fails (invalid_input) with
// "invalid JSON: …", "request must be a JSON object", "missing or invalid `method`",
// "`arguments` must be an object" or "`tag` must be an integer". A failure still carries the tag
// when one could be read (tag_of).
Result<RpcCall> parse_rpc_request(std::string_view body);
std::optional<nlohmann::json> tag_of(std::string_view body);

// {"arguments": …, "result": "success" or the error text, "tag": …} as the body text.
std::string rpc_answer(std::string_view result, const nlohmann::json& arguments, const std::optional<nlohmann::json>& tag);

class Gate {
 public:
  explicit Gate(ServerConfig config);

  // A request that was turned away, with its whole answer; or the call to run.
  using Outcome = std::variant<Response, RpcCall>;

  // Decides one request from `client` (the peer's address text). Counts failed logins.
  Outcome handle(const Request& req, std::string_view client);

  // The answer to a call: 200, JSON, the session id.
  Response answer(const Request& req, std::string body) const;

  const std::string& session_id() const { return session_id_; }
  const ServerConfig& config() const { return config_; }

 private:
  bool host_allowed(std::string_view host_header) const;
  // nullopt: authenticated (or no password); else the refusal.
  std::optional<Response> authenticate(const Request& req, std::string_view client);
  Response refusal(const Request& req, http::status status, std::string_view text) const;

  const ServerConfig config_;
  const std::string session_id_;

  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point locked_until{};
  };
  std::mutex mu_;
  std::map<std::string, Failures, std::less<>> failures_;  // guarded by mu_; by client address
  std::string verified_;  // guarded by mu_: SHA-256 of the last "user:password" that passed
};

}  // namespace velmora::remote

namespace velmora::remote {
// Standard base64 (RFC 4648, padding optional, line breaks and spaces skipped); nullopt for any
// other character or a dangling bit group.
std::optional<std::string> decode_base64(std::string_view text);
}  // namespace velmora::remote
