/*
 * Turns one log message into one Base64 line and back. encrypt_log draws a random nonce and hands
 * it to detail::seal, which puts nonce, tag and ciphertext into one buffer before encoding it;
 * decrypt_log decodes a line, and open_sealed cuts the same three pieces apart and authenticates
 * them. The helpers report failure by throwing, and the two public functions turn a std::exception
 * into prefixed text, so their caller gets a string either way.
 */
#include "runtime/crypt_logger.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"

namespace qvn::runtime {

namespace {

// These two sizes fix the offsets on both sides: the tag starts at byte 16 and the ciphertext at
// byte 32. Changing either makes lines already written unreadable.
constexpr int kNonceSize = 16;
constexpr int kTagSize = 16;

// Lets unique_ptr free the context on the throwing paths too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate a cipher context");
  return ctx;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string open_sealed(std::string_view raw, const LogKey& key) {
  // substr clamps its length, so 20 bytes of raw give a 16-byte nonce, a 4-byte tag and no
  // ciphertext. The size tests keep an offset past the end from throwing out_of_range. A nonce
  // shorter than 16 bytes leaves the tag empty and is refused by the tag test below.
  std::string_view nonce = raw.substr(0, kNonceSize);
  std::string_view tag = raw.size() > kNonceSize ? raw.substr(kNonceSize, kTagSize) : std::string_view{};
  std::string_view ct = raw.size() > kNonceSize + kTagSize ? raw.substr(kNonceSize + kTagSize)
                                                           : std::string_view{};
  if (nonce.empty()) throw std::runtime_error("Nonce cannot be empty");
  // A short tag would let OpenSSL check a truncated tag; the format has
  // the full 128 bits, so anything shorter is a forgery.
  if (tag.size() != kTagSize) throw std::runtime_error("MAC check failed");

  CtxPtr ctx = new_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1) {
    throw std::runtime_error("cannot set up the cipher");
  }
  // GCM is a stream mode: the plaintext is exactly as long as the ciphertext.
  std::string plain(ct.size(), '\0');
  int len = 0;
  if (!ct.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes_of(ct), static_cast<int>(ct.size())) != 1) {
    throw std::runtime_error("decryption failed");
  }
  // The control call takes a non-const pointer, hence the copy. The expected tag has to be set
  // before the final step.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1) {
    throw std::runtime_error("cannot set the tag");
  }
  int fin = 0;
  // Only this call compares the tag. Until it succeeds, plain holds unauthenticated bytes and must
  // not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
      1) {
    throw std::runtime_error("MAC check failed");
  }
  return plain;
}

}  // namespace

std::optional<LogKey> parse_log_key(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  LogKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!key_char(text[i])) return std::nullopt;
    key.bytes[i] = static_cast<unsigned char>(text[i]);
  }
  return key;
}

LogKeyLookup log_key_from_environment() {
  LogKeyLookup out;
  const char* value = std::getenv(LOG_KEY_ENV);
  if (value == nullptr) return out;
  // Set before parsing, so a variable that is set but malformed, even to the empty text, differs
  // from an unset one.
  out.present = true;
  out.key = parse_log_key(value);
  return out;
}

namespace detail {

std::string seal(std::string_view plaintext, const LogKey& key,
                 const std::array<unsigned char, 16>& nonce) {
  CtxPtr ctx = new_ctx();
  // The IV length must be set before key and IV: OpenSSL's default is 12.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1) {
    throw std::runtime_error("cannot set up the cipher");
  }
  // A 5-byte message needs 16 + 16 + 5 = 37 bytes. The tag's place stays zero until the final step
  // has run.
  std::string raw(kNonceSize + kTagSize + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  std::copy(nonce.begin(), nonce.end(), out);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize + kTagSize, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("encryption failed");
  }
  int fin = 0;
  // The tag exists only once the final step is done, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + kTagSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize) != 1) {
    throw std::runtime_error("encryption failed");
  }
  return crypto::base64_encode(raw);
}

}  // namespace detail

std::string encrypt_log(std::string_view data, const LogKey& key) {
  if (data.empty()) return {};
  try {
    // decrypt_log refuses plaintext that is not UTF-8, so such a message is turned away before
    // sealing.
    if (!text::is_valid_utf8(data)) throw std::runtime_error("message is not valid UTF-8");
    std::array<unsigned char, 16> nonce{};
    // Repeating a nonce under one key breaks GCM, so a failed draw must end in the marker line and
    // not go on with the zero-filled array.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      throw std::runtime_error("no random bytes");
    }
    return detail::seal(data, key, nonce);
  } catch (const std::exception&) {
    std::string marker(ENCRYPT_ERROR_PREFIX);
    marker.append(data);
    return marker;
  }
}

std::string decrypt_log(std::string_view encrypted_b64, const LogKey& key) {
  try {
    // Base64 errors are std::exceptions as well and end in the same catch as a failed tag check.
    std::string plain = open_sealed(detail::base64_decode_lenient(encrypted_b64), key);
    // A valid tag says nothing about the encoding: detail::seal accepts arbitrary bytes.
    if (!text::is_valid_utf8(plain)) {
      throw std::runtime_error("'utf-8' codec can't decode the decrypted bytes: invalid UTF-8");
    }
    return plain;
  } catch (const std::exception& e) {
    return std::string(DECRYPT_ERROR_PREFIX) + e.what();
  }
}

}  // namespace qvn::runtime
