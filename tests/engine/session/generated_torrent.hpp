// Small torrents made up in memory, never seeded: one file of a few bytes per torrent, with a
// name and a piece hash derived from an index, so that every index gives a distinct info hash.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::test {

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The .torrent bytes of generated torrent `index`; its name is "gen-INDEX".
inline std::string generated_torrent(uint64_t index) {
  std::string pieces(20, '\0');
  for (int k = 0; k < 20; ++k) pieces[size_t(k)] = char((index * 131 + uint64_t(k) * 17 + (index >> 8)) & 0xff);
  std::string info = "d6:lengthi" + std::to_string(1000 + index % 1000) + "e4:name" + bstr("gen-" + std::to_string(index)) +
                     "12:piece lengthi16384e6:pieces" + bstr(pieces) + "e";
  return "d4:info" + info + "e";
}

}  // namespace velmora::test
