// Encrypted log lines of the packaged build: AES-256-GCM with a 16-byte
// random nonce, no associated data, Base64 of nonce + tag + ciphertext.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace qvn::runtime {

// The environment variable that holds the packaged build's log key.
inline constexpr const char* LOG_KEY_ENV = "QVN_LOG_KEY";

inline constexpr std::string_view ENCRYPT_ERROR_PREFIX = "[ENCRYPT_ERROR] ";
inline constexpr std::string_view DECRYPT_ERROR_PREFIX = "[DECRYPT_ERROR] ";

// 32 ASCII characters (A-Z, 0-9, _) whose bytes are the AES-256 key.
struct LogKey {
  std::array<unsigned char, 32> bytes{};
};

// nullopt unless text is exactly 32 characters of A-Z, 0-9 and _.
std::optional<LogKey> parse_log_key(std::string_view text);

struct LogKeyLookup {
  std::optional<LogKey> key;
  bool present = false;  // the variable is set (key empty: its value is malformed)
};
// Reads LOG_KEY_ENV.
LogKeyLookup log_key_from_environment();

// One message in, one line out (no line end added). The empty text gives
// the empty text; a failure gives ENCRYPT_ERROR_PREFIX + data. Never throws.
std::string encrypt_log(std::string_view data, const LogKey& key);

// One line in (characters outside the Base64 alphabet are skipped), the
// message out, or DECRYPT_ERROR_PREFIX + the reason. Never throws.
std::string decrypt_log(std::string_view encrypted_b64, const LogKey& key);

namespace detail {
// Encrypts raw bytes under a given nonce; throws std::runtime_error.
std::string seal(std::string_view plaintext, const LogKey& key,
                 const std::array<unsigned char, 16>& nonce);
using crypto::base64_decode_lenient;
using crypto::base64_encode;
}  // namespace detail

}  // namespace qvn::runtime
