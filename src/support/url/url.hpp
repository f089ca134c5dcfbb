// URL parsing by the WHATWG URL Standard (the state machine of its "basic URL parser"),
// with IDNA (UTS 46, non-transitional) through libidn2.
// Pure functions; safe from any thread. Url is an immutable value type: const methods may be
// called from several threads without synchronisation.
//
// Representation: a Url holds only its serialisation (href) and the offsets of its components
// in it, so a parse makes one string, reserved up front and written in order by the parser.
// Known differences from the current UTS 46 tables (libidn2 applies IDNA2008's code point table,
// which refuses some symbols such as U+2603 that UTS 46 allows) are listed in the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace velmora::url {

class Url {
 public:
  // The serialisation ("href").
  const std::string& href() const { return href_; }
  // Lower case, without ':'.
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Absent for URLs without a host; "" for an empty host (file:///x).
  std::optional<std::string_view> host() const;
  // The host with the port ("example.com:8080"), or "" without a host.
  std::string host_with_port() const;
  // host() or "" when absent.
  std::string_view hostname() const;
  std::optional<uint16_t> port() const;
  // Path as serialised (starts with '/' unless the URL has an opaque path).
  std::string_view pathname() const;
  // "" or "?…" / "" or "#…" as in the URL API's search and hash.
  std::string search() const;
  std::string hash() const;
  // The query without '?', if there is one (may be "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool has_opaque_path() const;
  bool is_special() const;

  // Query pairs decoded as application/x-www-form-urlencoded ('+' is a space, %XX decoded,
  // invalid UTF-8 becomes U+FFFD), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // Offsets into href_; filled by the parser. Not part of the API.
  struct Parts {
    uint32_t scheme_end = 0;       // index of ':'
    uint32_t username_begin = 0, username_end = 0;
    uint32_t password_begin = 0, password_end = 0;
    uint32_t host_begin = 0, host_end = 0;
    bool has_host = false;
    std::optional<uint16_t> port;
    uint32_t path_begin = 0, path_end = 0;
    std::optional<uint32_t> query_begin;     // index after '?'
    std::optional<uint32_t> fragment_begin;  // index after '#'
    bool opaque_path = false;
    bool special = false;
  };
  Url(std::string href, Parts parts) : href_(std::move(href)), parts_(parts) {}
  // The offsets, for the parser when this URL is a base.
  const Parts& parts() const { return parts_; }

 private:
  std::string href_;
  Parts parts_;
};

// Parses `input` (leading/trailing C0 controls and spaces stripped, tabs and newlines removed,
// invalid UTF-8 read as U+FFFD), against `base` when given. Failure: an Error whose message names
// what was wrong in lower case ("relative URL without a base", "relative URL with a
// cannot-be-a-base base", "invalid port number", "empty host", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name").
// An all-ASCII domain is lower-cased as it stands (its "xn--" labels are not decoded).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The standard's "domain to ASCII" (UTS 46 non-transitional, beStrict false), as used for hosts,
// without percent-decoding or the IPv4 step. Fails with "invalid international domain name" or
// "invalid domain character".
Result<std::string> domain_to_ascii(std::string_view domain);

// For a file: URL, its path percent-decoded, segments joined under "/". The caller checks the host
// (the parser turns "localhost" into the empty host). Returns an empty path when a segment decodes
// to a '/' or a NUL, which would name another file than the URL shows.
std::filesystem::path file_url_to_path(const Url& u);

// The same with the checks made: fails with "not a file URL", "file URL host is not local" (a host
// other than empty/"localhost"), "encoded slash in file URL path" or "NUL in file URL path".
Result<std::filesystem::path> local_file_path(const Url& u);

// application/x-www-form-urlencoded parsing of a query string (without '?'): '&'-separated,
// empty sequences skipped, split at the first '=', '+' as space, %XX decoded, invalid UTF-8 as U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);

}  // namespace velmora::url
