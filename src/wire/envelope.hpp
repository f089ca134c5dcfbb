// The envelope of every message between the core and a client of its commands: the window's
// document (through the shell's channel) and the caller of the headless host (JSON lines).
//
//   request  {"id": ID, "cmd": "name", "args": {...}}      args may be absent or null: {}
//   answer   {"kind":"answer","id":ID,"ok":RESULT}
//            {"kind":"answer","id":ID,"error":"text","code":"not_found"}
//   event    {"kind":"event","event":"velmora://…","payload":VALUE}
//
// An error's `code` is what a client branches on ("unspecified", "not_found", "invalid_input",
// "io", "cancelled"); its text is what a user is shown, unchanged. Every message is written with
// invalid UTF-8 as U+FFFD and everything beyond ASCII escaped (U+2028 and U+2029 included), so the
// text is safe anywhere, in a script argument as in a line of output.
// Pure functions on values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::wire {

// The name of an error code on the wire.
std::string_view code_name(ErrorCode code);

// A failed request as it crosses: the text the user sees and the code a client branches on.
struct Failure {
  std::string message;
  ErrorCode code = ErrorCode::unspecified;

  Failure() = default;
  Failure(std::string text, ErrorCode c = ErrorCode::unspecified) : message(std::move(text)), code(c) {}
  Failure(const char* text) : message(text) {}
  bool operator==(const Failure&) const = default;
};

// An operation's error: its chain text ("a: b: c") and its code.
Failure failure_of(const Error& error);

// One answer: the JSON result or the failure. Receives the answer to one request exactly once.
using Reply = std::expected<nlohmann::ordered_json, Failure>;
using Responder = std::function<void(Reply)>;

// Messages larger than this are refused unread.
inline constexpr std::size_t kMaxRequestBytes = 8u << 20;

struct Request {
  nlohmann::json id = nullptr;  // as sent; null when absent
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// A message that is not a request: the text to answer it with, and its id when one could be read.
struct BadRequest {
  nlohmann::json id = nullptr;
  std::string text;
};

// Reads one request. Fails with "Invalid request: not a JSON object" (also past
// kMaxRequestBytes), "Invalid request: `cmd` must be a string" or "Invalid request: `args` must be
// an object".
std::expected<Request, BadRequest> parse_request(std::string_view text);

// The answer to request `id`.
std::string answer(const nlohmann::json& id, const Reply& reply);
// An event, its payload a value or JSON text already written (a snapshot's records are written
// once, as they change).
std::string event(std::string_view name, const nlohmann::ordered_json& payload);
std::string event_text(std::string_view name, std::string_view payload_json);
// Any other line of the envelope's writing (the headless host's ready and notification lines).
std::string write(const nlohmann::ordered_json& message);

}  // namespace velmora::wire
