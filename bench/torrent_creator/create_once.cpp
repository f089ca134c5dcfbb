// Creates one torrent like the command does, progress reports included (each becomes the event's
// JSON line, as the headless host writes it), and prints the summary; run.sh times it against
// other creators on the same file. --quiet leaves the progress reports out, for comparison.
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "torrent_creator/torrent_creator.hpp"

int main(int argc, char** argv) {
  const bool quiet = argc == 4 && std::strcmp(argv[1], "--quiet") == 0;
  if (argc != 3 && !quiet) {
    std::fprintf(stderr, "usage: %s [--quiet] SOURCE OUTPUT.torrent\n", argv[0]);
    return 2;
  }
  const char* source = argv[argc - 2];
  const char* output = argv[argc - 1];
  velmora::torrent_creator::CreateControl control;
  unsigned reports = 0;
  if (!quiet) {
    control.on_progress = [&](uint64_t hashed, uint64_t total) {
      nlohmann::ordered_json payload;
      payload["outputPath"] = output;
      payload["hashedBytes"] = hashed;
      payload["totalBytes"] = total;
      nlohmann::ordered_json line;
      line["event"] = "velmora://creation-progress";
      line["payload"] = std::move(payload);
      std::fprintf(stderr, "%s\n", line.dump().c_str());
      ++reports;
    };
  }
  auto r = velmora::torrent_creator::create({source, output, {}}, control);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain_text().c_str());
    return 1;
  }
  std::printf("%s %llu %u\n", r->info_hash.c_str(), static_cast<unsigned long long>(r->total_bytes), reports);
  return 0;
}
