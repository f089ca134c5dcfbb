// The checks every torrent source and download destination pass before the engine sees them.
// Pure functions, safe from any thread; validate_source makes one file-system metadata query
// (stat, following symbolic links) for file sources and reads no file content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sources.hpp"
#include "support/error.hpp"

namespace velmora::engine {

// Inclusive limits; one more is refused.
inline constexpr uint64_t kMaxMagnetBytes = 16384;
inline constexpr uint64_t kMaxTorrentFileBytes = 10485760;
inline constexpr uint64_t kMaxSelectedFiles = 100000;

// Checks a source, in this order. File: "Select an absolute .torrent file path" (not absolute, no
// extension, extension not exactly "torrent"); "Torrent file is not readable" with the system's
// error as cause; "Torrent metadata exceeds the 10 MB safety limit". Magnet: "Magnet link is too
// long" (over 16384 bytes before trimming); "Invalid magnet link" with the URL parser's message as
// cause; "Magnet link must contain an xt info hash" (scheme not magnet, or no "xt" query parameter).
Status validate_source(const TorrentSource& source);

// Checks a download folder lexically (it need not exist; links are not resolved):
// "Download destination must be an absolute path"; "Download destination cannot contain parent
// traversal" when a component is ".."; a NUL byte (which would cut the path short at the system
// call) is refused with "Download destination must not contain NUL characters".
Status check_destination(std::string_view destination);

// The magnet link as the engine receives it: leading and trailing Unicode white space removed.
std::string_view trim_magnet(std::string_view link);

}  // namespace velmora::engine
