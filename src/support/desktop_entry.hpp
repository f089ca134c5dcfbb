// Writing values into freedesktop.org desktop entries (the autostart entry, the applications
// entry that declares our MIME types). Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmora::desktop_entry {

// A string value as written in the key file: every backslash doubled (the key-file level of
// escaping, undone by the reader before the Exec rules apply).
std::string escape_string(std::string_view s);

// `program` as one argument of an Exec key, as written in the file: in double quotes, with '"',
// '`', '$' and '\' escaped by a backslash and '%' doubled (the Exec rules), then escape_string.
// The caller rejects what no Exec line can hold (a newline, a carriage return, NUL).
std::string exec_quote(std::string_view program);

}  // namespace velmora::desktop_entry
