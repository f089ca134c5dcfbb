// Media types of torrent files, guessed from the file name's extension, and what the player plays.
//
// The table is compiled in at build time from the system's web-server list (about 1,500
// extensions, /etc/mime.types of the media-types package); the player's own rows
// (player_media.json: mp4, mkv, webm, srt, vtt, ...) take precedence over it, and a row of that
// list without a type ("alac") has none. The player's list is also the one definition of what is
// playable, for the core (which pieces a new torrent fetches first) and the interface (which
// reads the same file). Matching ignores case. Everything here is immutable after load: safe from
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::engine::stream {

// The media type of an extension given without its dot ("MP4" -> "video/mp4"); nullopt when
// the extension is not in the table.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

// The media type of a file name or path: the text after the last dot of its last component;
// nullopt when that component has no dot or the extension is unknown.
std::optional<std::string_view> media_type_for_name(std::string_view name);

// Number of extensions in the table.
std::size_t media_type_count();

// What the player makes of a file, by the player's list.
enum class MediaKind { audio, video, subtitle };

// The kind of a file name or path by its extension (as media_type_for_name finds it); nullopt
// for anything the player's list does not name.
std::optional<MediaKind> media_kind_for_name(std::string_view name);

// Audio or video the player plays.
bool is_playable(std::string_view name);

}  // namespace velmora::engine::stream
