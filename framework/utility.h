#pragma once

// Small framework utilities: version parsing and comparison, the default locale, a SHA-256 file
// digest and the password derivation. Threads: any, except `cf_take_default_locale`, which
// changes the environment and must run before other threads exist.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

// (major, minor) of a version text such as "11.1" or "11.1.8.0"; further pieces are ignored.
// Throws std::runtime_error "Invalid version format: " and the text when there are fewer than two
// pieces or the first two are not decimal ints.
std::pair<int, int> cf_parse_version(const std::string& text);

// True when both versions have the same major and minor. A version that cannot be parsed is
// logged at Debug and counts as compatible.
bool cf_check_component_compatibility(const char* version, const char* other_version);

// The locale the environment names (LC_ALL, else LC_CTYPE, else LANG; "C" with a Warning when none
// is set), after which all three are set to "C" for this process and its children.
std::string cf_take_default_locale();

// The 32 raw bytes of the SHA-256 digest of the file's contents. Throws cf_proto_exception_t
// ("SHA256: ", the failure, ": ", the quoted path).
std::string cf_file_sha256(const boost::filesystem::path& path);

// An 8-character password derived from `data` with the caller's key: the base64 text (standard
// alphabet, no padding) of the first 6 bytes of HMAC-SHA-256(key, data). Throws
// boost::system::system_error EC_UNEXPECTED_ERROR "Cannot compute password" when the digest fails.
std::string cf_compute_password(const void* key, std::size_t key_size, const std::string& data);
