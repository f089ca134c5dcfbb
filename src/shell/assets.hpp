// The interface document's files, compiled into the executable from the built ui/dist. Immutable
// static data: any thread may read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora::shell {

struct Asset {
  std::string_view path;  // below the document root, without a leading "/" ("index.html", "assets/x.js")
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

// The asset at `path` (no leading "/"), or null.
const Asset* find_asset(std::string_view path);
// Every asset, in path order.
std::span<const Asset> all_assets();

}  // namespace velmora::shell
