// The URL parser: an input alone and, split at the first NUL, against a base. A parsed URL's
// serialisation parses again to itself, and its parts are slices of it.
#include "fuzz.hpp"
#include "support/url/url.hpp"

namespace url = velmora::url;

namespace {

void check_url(const url::Url& u) {
  const std::string& href = u.href();
  FUZZ_CHECK(href.starts_with(std::string(u.scheme()) + ":"));
  auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->pathname() == u.pathname());
  FUZZ_CHECK(again->search() == u.search() && again->hash() == u.hash());
  (void)u.query_pairs();
  (void)u.host_with_port();
  if (u.scheme() == "file") (void)url::local_file_path(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = as_text(data, size);
  if (auto u = url::parse(in)) check_url(*u);
  if (auto nul = in.find('\0'); nul != std::string_view::npos) {
    if (auto base = url::parse(in.substr(0, nul))) {
      if (auto u = url::parse(in.substr(nul + 1), &*base)) check_url(*u);
    }
  }
  if (size < 256) (void)url::domain_to_ascii(in);
  (void)url::form_urlencoded_parse(in);
  return 0;
}
