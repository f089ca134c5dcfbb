// The session store loader: any text either loads or fails with "error deserializing session
// database"; what loads encodes and loads back to the same records.
#include "engine/session/store.hpp"
#include "fuzz.hpp"

namespace ses = velmora::engine::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ses::decode_store(as_text(data, size));
  if (!r) {
    FUZZ_CHECK(r.error().message == "error deserializing session database");
    return 0;
  }
  auto again = ses::decode_store(ses::encode_store(*r));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->next_id == r->next_id && again->torrents.size() == r->torrents.size());
  for (size_t i = 0; i < r->torrents.size(); ++i) {
    const auto &a = again->torrents[i], &b = r->torrents[i];
    FUZZ_CHECK(a.id == b.id && a.id < r->next_id);
    FUZZ_CHECK(a.metainfo == b.metainfo && a.output_folder == b.output_folder);
    FUZZ_CHECK(a.only_files == b.only_files && a.paused == b.paused);
  }
  // base64 of any bytes decodes back to them.
  const std::string_view raw = as_text(data, size);
  FUZZ_CHECK(ses::base64_decode(ses::base64_encode(raw)) == std::string(raw));
  return 0;
}
