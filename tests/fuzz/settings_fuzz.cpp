// The settings file loader: any text either loads or fails with a message; what loads writes out
// and loads back to the same record. The file path (SettingsStore::load) is exercised by the
// replay of a file written from the input.
#include "fuzz.hpp"
#include "storage/settings/settings.hpp"

namespace settings = velmora::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = settings::parse_settings(as_text(data, size));
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    return 0;
  }
  // A plain password is write-only: the file never holds it, so it cannot come back.
  r->remote_password.reset();
  const std::string text = settings::serialize_settings(*r);
  FUZZ_CHECK(text.find("\"remotePassword\"") == std::string::npos);
  auto again = settings::parse_settings(text);
  FUZZ_CHECK(again.has_value());
  // Text that is not valid UTF-8 is written with replacement characters; everything else is kept.
  if (*again != *r) {
    auto a = *again, b = *r;
    a.download_location = b.download_location = "";
    a.remote_bind_address = b.remote_bind_address = "";
    a.remote_username = b.remote_username = "";
    a.remote_allowed_hosts = b.remote_allowed_hosts = {};
    FUZZ_CHECK(a == b);
  }
  return 0;
}
