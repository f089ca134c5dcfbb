// Media types of torrent files, guessed from the file name's extension.
//
// The table is compiled in at build time from the system's web-server list (about 1,500
// extensions, /etc/mime.types of the media-types package); the player's own rows (mp4, mkv,
// webm, srt, vtt, ...) take precedence over it, and "alac" has no type. Matching ignores case.
// Everything here is immutable after load: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmora::engine::session {

// The media type of an extension given without its dot ("MP4" -> "video/mp4"); nullopt when
// the extension is not in the table.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

// The media type of a file name or path: the text after the last dot of its last component;
// nullopt when that component has no dot or the extension is unknown.
std::optional<std::string_view> media_type_for_name(std::string_view name);

// Number of extensions in the table.
std::size_t media_type_count();

class Session;

// The media type of file `file_index` of torrent `id`, from its name. Fails with "torrent N not
// found", or "cannot determine mime type for file" for a file index past the last file, a torrent
// without metadata yet, or an extension the table does not know.
Result<std::string> media_type(Session& session, uint64_t id, uint64_t file_index);

}  // namespace velmora::engine::session
