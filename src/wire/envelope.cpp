/*
 * Turns request text into a Request, and answers and events into text. Parsing reports failure as
 * a value, and once the id has been read, later refusals carry it so that the client can match
 * them. Outgoing messages go through one common write, except that event_text splices a ready
 * payload into a written head.
 */
#include "wire/envelope.hpp"

namespace velmora::wire {

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::unspecified: return "unspecified";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::io: return "io";
    case ErrorCode::cancelled: return "cancelled";
  }
  return "unspecified";
}

Failure failure_of(const Error& error) { return Failure(error.chain_text(), error.code); }

std::expected<Request, BadRequest> parse_request(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::unexpected(BadRequest{nullptr, "Invalid request: not a JSON object"});
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(BadRequest{nullptr, "Invalid request: not a JSON object"});
  Request r;
  if (auto id = j.find("id"); id != j.end()) r.id = std::move(*id);
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::unexpected(BadRequest{r.id, "Invalid request: `cmd` must be a string"});
  r.cmd = cmd->get<std::string>();
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(BadRequest{r.id, "Invalid request: `args` must be an object"});
    r.args = std::move(*a);
  }
  return r;
}

std::string write(const nlohmann::ordered_json& message) {
  // The -1 keeps a message on one line. Without the replace handler, dump would throw on invalid
  // UTF-8.
  return message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string answer(const nlohmann::json& id, const Reply& reply) {
  nlohmann::ordered_json m;
  m["kind"] = "answer";
  m["id"] = id;
  if (reply) {
    m["ok"] = *reply;
  } else {
    m["error"] = reply.error().message;
    m["code"] = code_name(reply.error().code);
  }
  return write(m);
}

std::string event(std::string_view name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json m;
  m["kind"] = "event";
  m["event"] = name;
  m["payload"] = payload;
  return write(m);
}

std::string event_text(std::string_view name, std::string_view payload_json) {
  std::string head = write(nlohmann::ordered_json{{"kind", "event"}, {"event", name}});
  head.pop_back();  // the closing brace
  // The added text is 11 characters for the payload key and one for the brace, so 13 covers it.
  head.reserve(head.size() + payload_json.size() + 13);
  // The payload goes in as given: it must be one complete JSON value, and write's escaping does
  // not reach it.
  head += ",\"payload\":";
  head += payload_json;
  head += '}';
  return head;
}

}  // namespace velmora::wire
