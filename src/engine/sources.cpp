/*
 * Turns a source kind into text; any value but File gives "magnet".
 */
#include "engine/sources.hpp"

namespace velmora::engine {

std::string_view source_kind_name(SourceKind kind) {
  return kind == SourceKind::File ? "file" : "magnet";
}

}  // namespace velmora::engine
