// The remote protocol's request reading: any body either reads as a call (a method name and an
// arguments object) or fails with a message, and the answer written for it is JSON. The gate sees
// the first line of the input as the Host header and the rest as the body: whatever they hold, a
// request without the session id is turned away (421 or 409), never passed on.
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "remote/protocol.hpp"

namespace remote = velmora::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  auto call = remote::parse_rpc_request(text);
  if (call) {
    FUZZ_CHECK(!call->method.empty());
    FUZZ_CHECK(call->arguments.is_object());
    FUZZ_CHECK(!call->tag || call->tag->is_number_integer());
  } else {
    FUZZ_CHECK(!call.error().message.empty());
  }
  const auto answer = remote::rpc_answer(call ? "success" : call.error().message,
                                         call ? call->arguments : nlohmann::json::object(), remote::tag_of(text));
  FUZZ_CHECK(nlohmann::json::accept(answer));
  (void)remote::decode_base64(text);

  static remote::Gate gate(remote::ServerConfig{});
  const auto line_end = text.find('\n');
  remote::Request req{remote::http::verb::post, "/transmission/rpc", 11};
  std::string host(text.substr(0, std::min<size_t>(line_end, 256)));
  // A header value cannot hold a line break or NUL; the rest is the client's to choose.
  std::erase_if(host, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  req.set(remote::http::field::host, host);
  req.body() = line_end == std::string_view::npos ? std::string() : std::string(text.substr(line_end + 1));
  auto outcome = gate.handle(req, "127.0.0.1");
  auto* refused = std::get_if<remote::Response>(&outcome);
  FUZZ_CHECK(refused != nullptr);
  FUZZ_CHECK(refused->result() == remote::http::status::misdirected_request ||
             refused->result() == remote::http::status::conflict);
  return 0;
}
