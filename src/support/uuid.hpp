// Version-4 UUIDs from the operating system's secure random source (getentropy).
// Thread-safe. A random source that fails ends the process: a weaker id is never handed out.
#pragma once

#include <string>

namespace velmora {

// 32 lower-case hex digits, no hyphens.
std::string uuid_v4_simple();
// 8-4-4-4-12 lower-case hex digits.
std::string uuid_v4_hyphenated();

}  // namespace velmora
