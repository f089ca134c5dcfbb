/*
 * Escapes values in two layers, so that a reader undoing them in the reverse order gets the
 * original text back.
 */
#include "support/desktop_entry.hpp"

namespace velmora::desktop_entry {

std::string escape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string exec_quote(std::string_view program) {
  std::string q = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q.push_back('\\');
    if (c == '%') q.push_back('%');
    q.push_back(c);
  }
  q.push_back('"');
  // The Exec escapes go in first: '$' becomes \$ above and leaves here as \\$.
  return escape_string(q);
}

}  // namespace velmora::desktop_entry
