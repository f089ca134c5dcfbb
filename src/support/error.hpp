// Errors as values: a code that callers branch on, the user-facing message and the chain of its
// causes, outermost first. Every fallible operation of the core returns Result<T>; nothing throws
// across a module boundary. The message is what the user reads (the bridge sends chain_text());
// code only classifies it, so callers never compare texts. Error is a plain value type: copy it,
// move it, read it from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What kind of failure an error is, for the callers that act differently on one.
enum class ErrorCode {
  unspecified,    // reported as its text; no caller tells it apart
  not_found,      // the named torrent, file or command does not exist (any more)
  invalid_input,  // the caller's input was refused before anything was done
  io,             // the file system or the network failed (the system's text)
  cancelled,      // stopped on request (a stream whose reader went away, a cancelled creation)
};

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first
  ErrorCode code = ErrorCode::unspecified;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> c) : message(std::move(msg)), causes(std::move(c)) {}
  Error(ErrorCode c, std::string msg) : message(std::move(msg)), code(c) {}

  // A new error whose message is `context` and whose causes are this error's message and causes;
  // it keeps this error's code (a missing torrent stays not_found whatever was being done).
  [[nodiscard]] Error context(std::string ctx) const;

  [[nodiscard]] bool is(ErrorCode c) const { return code == c; }

  // The message and every cause joined by ": " ("a: b: c"); what the command bridge answers.
  [[nodiscard]] std::string chain_text() const;

  // The engine's description: the message alone when there is no cause; otherwise the message,
  // an empty line, "Caused by:", then one cause indented by four spaces, or, with several causes,
  // each on its own line as its number (from 0) right-aligned in five characters, ": " and the cause.
  [[nodiscard]] std::string engine_text() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, std::string cause) {
  return std::unexpected(Error(std::move(message), {std::move(cause)}));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

// The operating system's text for an errno value ("No such file or directory").
std::string system_error_text(int errnum);
// An error (code io) whose message is the system's text for errnum.
Error system_error(int errnum);

}  // namespace velmora
