// Digests, MACs, Base64 and random identifiers over OpenSSL, for every
// component that signs, fingerprints or names things.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn::crypto {

// Raw digest bytes.
std::string sha256(std::string_view data);
std::string md5(std::string_view data);  // file-name keys only, never security
std::string hmac_sha1(std::string_view key, std::string_view data);
// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }
inline std::string md5_hex(std::string_view data) { return hex(md5(data)); }

std::string base64_encode(std::string_view bytes);
// Base64 reading as Python's b64decode does by default (characters outside
// the alphabet skipped, padding ends the data); throws std::invalid_argument
// with the reason.
std::string base64_decode_lenient(std::string_view text);
// The URL-safe alphabet ("-" and "_"), read as leniently.
std::string urlsafe_base64_decode(std::string_view text);

// A random version-4 UUID: 32 lower-case hex digits, or the canonical
// 8-4-4-4-12 text.
std::string random_uuid4_hex();
std::string random_uuid4();
// True when text reads as a UUID (hyphens, braces and a "urn:uuid:" prefix
// allowed, any case) of the RFC 4122 variant with version 4.
bool is_uuid4(std::string_view text);
// The same notations of any UUID (no version check) in the canonical
// lower-case 8-4-4-4-12 form; nullopt when text is none.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace qvn::crypto
