// Host parsing for the URL parser: domains (through IDNA), IPv4, IPv6 and opaque hosts.
// Internal to src/support/url. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/text.hpp"

namespace velmora::url::detail {

// Parses `input` as a host (the standard's "host parser"; `not_special` selects the opaque-host
// form) and appends its serialisation to `out`. Returns nullptr on success, else the reason
// ("invalid IPv6 address", "invalid IPv4 address", "invalid domain character",
// "invalid international domain name"); `out` is then left with unspecified trailing bytes.
const char* parse_host(std::string_view input, bool not_special, std::string& out);

// Domain to ASCII (beStrict false) of valid UTF-8 `domain`, appended to `out`. Same reasons.
const char* domain_to_ascii_into(std::string_view domain, std::string& out);

// Replaces every invalid UTF-8 sequence of `bytes` by U+FFFD (the WHATWG "UTF-8 decode").
std::string utf8_repaired(std::string_view bytes);
// The shared text helpers, under the names this parser has always used.
using text::hex_value;
using text::is_valid_utf8;
using text::percent_decode_into;

}  // namespace velmora::url::detail
