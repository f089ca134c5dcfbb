// The command bridge's argument decoding: the input is a request's JSON arguments, read the way
// the command table reads them (every reader of every command). Whatever the JSON, each read
// answers a value or a rejection naming its key and command; nothing throws.
#include <nlohmann/json.hpp>

#include "wire/args.hpp"
#include "wire/requests.hpp"
#include "fuzz.hpp"
#include "storage/settings/settings.hpp"
#include "torrent_creator/torrent_creator.hpp"

using velmora::wire::Args;

namespace {

template <class R>
void check_rejection(const R& r, std::string_view key, std::string_view command) {
  if (r) return;
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  FUZZ_CHECK(r.error().starts_with(prefix) && r.error().size() > prefix.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = nlohmann::json::parse(as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  const Args inspect("inspect_torrent", args);
  check_rejection(inspect.record("source", velmora::wire::read_torrent_source), "source", "inspect_torrent");
  check_rejection(inspect.text("destination"), "destination", "inspect_torrent");
  const Args add("add_torrent", args);
  auto request = add.record("request", velmora::wire::read_add_request);
  check_rejection(request, "request", "add_torrent");
  if (request) FUZZ_CHECK(args["request"]["fileIndices"].size() == request->file_indices.size());
  const Args remove("remove_torrent", args);
  auto id = remove.u64("id");
  check_rejection(id, "id", "remove_torrent");
  if (id) FUZZ_CHECK(args["id"].is_number_unsigned() || args["id"].is_number_integer());
  check_rejection(remove.boolean("deleteFiles"), "deleteFiles", "remove_torrent");
  const Args url("media_stream_url", args);
  check_rejection(url.u64("fileId"), "fileId", "media_stream_url");
  const Args save("save_settings", args);
  auto s = save.record("settings", velmora::settings::read_settings);
  check_rejection(s, "settings", "save_settings");
  if (s) FUZZ_CHECK(velmora::settings::read_settings(velmora::settings::to_json(*s)) == *s);
  const Args create("create_torrent_file", args);
  check_rejection(create.record("request", velmora::torrent_creator::request_from_json), "request",
                  "create_torrent_file");
  return 0;
}
