/*
 * Builds errors whose causes lie in one flat list, outermost first, and renders that list as text.
 * Adding context moves the old message to the front of the list, so both renderers simply read it
 * from front to back.
 */
#include "support/error.hpp"

#include <cstdio>
#include <cstring>

namespace velmora {

Error Error::context(std::string ctx) const {
  Error e(code, std::move(ctx));
  e.causes.reserve(causes.size() + 1);
  // The old message goes in ahead of its own causes: context "a" on message "b" with cause "c"
  // reads "a: b: c".
  e.causes.push_back(message);
  e.causes.insert(e.causes.end(), causes.begin(), causes.end());
  return e;
}

std::string Error::chain_text() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::engine_text() const {
  if (causes.empty()) return message;
  std::string out = message;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    out += causes.front();
    return out;
  }
  char num[32];
  for (size_t i = 0; i < causes.size(); ++i) {
    std::snprintf(num, sizeof num, "%5zu", i);
    out += "\n";
    out += num;
    out += ": ";
    out += causes[i];
  }
  return out;
}

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error ") + std::to_string(errnum);
}

Error system_error(int errnum) { return Error(ErrorCode::io, system_error_text(errnum)); }

}  // namespace velmora
