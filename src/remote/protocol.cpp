/*
 * Decides whether an HTTP request becomes a method call, and builds the answer either way.
 * Gate::handle takes the request through its checks in a fixed order; the first that fails returns
 * a complete response, and a request that passes them all has its body read into an RpcCall. The
 * caller runs that call and hands the body text to Gate::answer. Configuration and session id are
 * fixed when the Gate is built and are read without a lock, while the failure table and the digest
 * of the last accepted login change between requests and are touched only under the mutex.
 */
#include "remote/protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "storage/settings/password.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace velmora::remote {
namespace {

using nlohmann::json;

// The cast to unsigned char matters: tolower on a negative char is undefined, and header bytes
// above 127 can be negative.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The host part of a Host header: "[v6]:port" -> "v6", "name:port" -> "name".
std::string_view host_part(std::string_view header) {
  // For "[::1]:9091" the bracket closes at index 4, so three characters from index 1 give "::1".
  // An unclosed bracket gives an empty view, which host_allowed refuses.
  if (header.starts_with('[')) {
    auto close = header.find(']');
    return close == std::string_view::npos ? std::string_view{} : header.substr(1, close - 1);
  }
  if (auto colon = header.find(':'); colon != std::string_view::npos) return header.substr(0, colon);
  return header;
}

std::string sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ, which a plain == does not
// promise.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view path_of(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Without a query, find gives npos and substr keeps the whole target. The view points into the
  // request and must not outlive it.
  return target.substr(0, target.find('?'));
}

}  // namespace

ServerConfig ServerConfig::from(const settings::Settings& s) {
  // Filled by position: the order must follow the fields of ServerConfig. User name and hash are
  // both strings, so swapping them would still compile.
  return ServerConfig{s.remote_bind_address, s.remote_port, s.remote_username, s.remote_password_hash,
                      s.remote_allowed_hosts};
}

// Gathers six bits per character and writes three bytes after every fourth. A shorter last group
// is written after the loop: "TWE=" leaves count 3 and bits 79236, where a shift by 10 gives 77
// ('M') and a shift by 2 gives 97 ('a') in the low byte.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(pos);
    if (++count == 4) {
      // Each cast keeps only the low eight bits, so the shifts need no masks.
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (padding > 2) return std::nullopt;
  // A single leftover character holds six bits, too few for a byte. Two hold twelve, of which the
  // last four are dropped; three hold eighteen, of which the last two are dropped.
  if (count == 1) return std::nullopt;
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

std::optional<json> tag_of(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value. That is no object
  // either, so the next test covers both cases.
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("tag");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return *it;
}

Result<RpcCall> parse_rpc_request(std::string_view body) {
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded()) return fail(ErrorCode::invalid_input, "invalid JSON: the request body could not be parsed");
  if (!v.is_object()) return fail(ErrorCode::invalid_input, "request must be a JSON object");
  RpcCall call;
  if (auto it = v.find("tag"); it != v.end()) {
    if (!it->is_number_integer()) return fail(ErrorCode::invalid_input, "`tag` must be an integer");
    call.tag = *it;
  }
  auto method = v.find("method");
  if (method == v.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return fail(ErrorCode::invalid_input, "missing or invalid `method`");
  call.method = method->get<std::string>();
  if (auto it = v.find("arguments"); it != v.end()) {
    // An explicit null is refused too. When the key is absent, the call keeps its default empty
    // object, so methods can look up arguments without testing the type.
    if (!it->is_object()) return fail(ErrorCode::invalid_input, "`arguments` must be an object");
    call.arguments = std::move(*it);
  }
  return call;
}

std::string rpc_answer(std::string_view result, const json& arguments, const std::optional<json>& tag) {
  // The ordered type writes the keys in the order they are set here; plain json would sort them.
  nlohmann::ordered_json j;
  j["arguments"] = arguments;
  j["result"] = result;
  if (tag) j["tag"] = *tag;
  // Torrent names and error texts may hold bytes that are not UTF-8. The replace handler
  // substitutes them, where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The session id lasts as long as the Gate. A restarted server has a new one, and clients still
// sending the old id get a 409 that carries the new.
Gate::Gate(ServerConfig config) : config_(std::move(config)), session_id_(uuid_v4_simple() + uuid_v4_simple().substr(0, 16)) {}

bool Gate::host_allowed(std::string_view header) const {
  std::string host = lower(host_part(header));
  // Must come before back(), which is undefined on an empty string.
  if (host.empty()) return false;
  if (host.back() == '.') host.pop_back();  // "localhost." is "localhost"
  // DNS rebinding needs a name: an address typed as such is what the user meant.
  if (is_ip_literal(host)) return true;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == lower(config_.bind_address)) return true;
  for (const auto& allowed : config_.allowed_hosts) {
    // With "*.example.org" the suffix compared is ".example.org", 12 characters. "a.example.org"
    // has 13 and passes; "example.org" is too short, and "badexample.org" fails because the dot is
    // part of the suffix.
    std::string a = lower(allowed);
    if (a == host) return true;
    // "*.example.org" allows every name below example.org.
    if (a.starts_with("*.") && host.size() > a.size() - 1 && host.ends_with(std::string_view(a).substr(1))) return true;
  }
  return false;
}

Response Gate::refusal(const Request& req, http::status status, std::string_view text) const {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  res.keep_alive(req.keep_alive());
  return res;
}

std::optional<Response> Gate::authenticate(const Request& req, std::string_view client) {
  if (config_.password_hash.empty()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  {
    // Tested before the credentials are looked at, so even the right password gets 403 until the
    // lock runs out. The mutex is released before the password is verified, so that slow step does
    // not hold up other clients.
    std::lock_guard l(mu_);
    if (auto it = failures_.find(client); it != failures_.end() && it->second.locked_until > now)
      return refusal(req, http::status::forbidden, "Too many unsuccessful login attempts; try again later.");
  }
  auto unauthorized = [&] {
    auto res = refusal(req, http::status::unauthorized, "Unauthorized: user name or password missing or wrong.");
    res.set(http::field::www_authenticate, "Basic realm=\"Velmora Client\", charset=\"UTF-8\"");
    return res;
  };
  // A request without this header gets the challenge but is not counted as a failed login.
  auto header = req.find(http::field::authorization);
  // No credentials yet: clients that wait for the challenge send them with the next request.
  if (header == req.end()) return unauthorized();
  std::string_view value(header->value().data(), header->value().size());
  // Stays false for another scheme, bad base64 or a missing colon as well, and each of these
  // counts as a failed login just like a wrong password.
  bool ok = false;
  std::string user;
  if (value.size() > 6 && lower(value.substr(0, 6)) == "basic ") {
    if (auto decoded = decode_base64(value.substr(6)); decoded) {
      // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob" with
      // password "a:b".
      auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        user = decoded->substr(0, colon);
        // The digest covers user name and password together, so a match replaces both checks. It
        // cannot go stale, because the configuration of a Gate never changes; new settings mean a
        // new Gate with nothing remembered.
        const std::string digest = sha256(*decoded);
        bool known;
        {
          std::lock_guard l(mu_);
          known = !verified_.empty() && same_secret(digest, verified_);
        }
        // The hash costs tens of milliseconds on purpose; a client that polls pays it once.
        if (known) {
          ok = true;
        } else if (same_secret(user, config_.username) &&
                   settings::verify_password(std::string_view(*decoded).substr(colon + 1), config_.password_hash)) {
          ok = true;
          std::lock_guard l(mu_);
          verified_ = digest;
        }
      }
    }
  }
  std::lock_guard l(mu_);
  if (ok) {
    // A success drops the entry, so only failures without a success in between add up.
    failures_.erase(std::string(client));
    return std::nullopt;
  }
  // A client whose table entry would push out others is bounded: the table keeps 4096 addresses.
  if (failures_.size() >= 4096 && !failures_.contains(client)) failures_.erase(failures_.begin());
  auto& f = failures_[std::string(client)];
  // The tenth failure starts the lock and resets the count, yet is itself still answered 401; the
  // 403 begins with the next request. After the lock, ten new failures are needed for another.
  if (++f.count >= kMaxFailedLogins) {
    f.count = 0;
    f.locked_until = std::chrono::steady_clock::now() + kLockOut;
    log::warn("remote", "remote control: " + std::string(client) + " locked out after " +
                            std::to_string(kMaxFailedLogins) + " failed logins");
  }
  return unauthorized();
}

Gate::Outcome Gate::handle(const Request& req, std::string_view client) {
  const auto path = path_of(req);
  if (path != "/transmission/rpc" && path != "/transmission/rpc/")
    return refusal(req, http::status::not_found, "Not found");
  auto host = req.find(http::field::host);
  if (host == req.end() || !host_allowed(std::string_view(host->value().data(), host->value().size()))) {
    return refusal(req, http::status::misdirected_request,
                   "This host name is not allowed. Add it to the allowed host names of remote control, or "
                   "use the address.");
  }
  // Runs before the session check because the 409 below hands out the session id. With a password
  // set, a client that has not logged in does not get to see it.
  if (auto refused = authenticate(req, client)) return std::move(*refused);
  // Checked before the HTTP method, so a GET without the id is answered 409 and can serve to fetch
  // it; a GET with the id gets 405.
  auto sent = req.find(kSessionIdHeader);
  if (sent == req.end() ||
      !same_secret(std::string_view(sent->value().data(), sent->value().size()), session_id_)) {
    auto res = refusal(req, http::status::conflict,
                       "Your request had an invalid session id header. Send the " + std::string(kSessionIdHeader) +
                           " header of this answer with every request.");
    res.set(kSessionIdHeader, session_id_);
    return res;
  }
  if (req.method() != http::verb::post) {
    auto res = refusal(req, http::status::method_not_allowed, "Use POST");
    res.set(http::field::allow, "POST");
    return res;
  }
  auto call = parse_rpc_request(req.body());
  // A body that cannot be read is still answered with HTTP 200, its error in "result". The failed
  // parse returns no call, so the tag is read from the body a second time.
  if (!call) return answer(req, rpc_answer(call.error().message, json::object(), tag_of(req.body())));
  return std::move(*call);
}

Response Gate::answer(const Request& req, std::string body) const {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.set(kSessionIdHeader, session_id_);
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace velmora::remote
