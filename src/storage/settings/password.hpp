// Salted password hashes for the remote-control password: PBKDF2-HMAC-SHA256 over a fresh 16-byte
// salt from the secure random source, stored as "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX".
// The plain password is never kept: the settings store hashes it on save and drops it.
// Stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmora::settings {

// A new hash of `plain` with a fresh salt. Ends the process if the secure random source fails
// (as uuid does): a predictable salt is never used.
std::string hash_password(std::string_view plain);

// True when `plain` hashes to `stored` (compared in constant time); false for anything else,
// including a `stored` value that is not a hash of this form.
bool verify_password(std::string_view plain, std::string_view stored);

// True when `stored` has the form hash_password writes (the settings reader refuses other values).
bool is_password_hash(std::string_view stored);

}  // namespace velmora::settings
