/*
 * Wraps OpenSSL's digests, HMAC and random source in functions that return byte strings and throw
 * when the library reports failure. Base64 writing uses OpenSSL too, while reading is a small
 * state machine of its own because it must skip foreign characters. UUIDs are built from random
 * bytes passed through hex(), and the two UUID readers share uuid_digits, which reduces the
 * accepted notations to 32 plain digits that are then tested or regrouped.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

namespace qvn::crypto {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives the 6-bit value of an alphabet character, or -1 for others. "=" also gives -1, so the
// decoder must handle padding before calling this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  // The buffer has room for the largest digest; len holds the actual size, 32 bytes here. Passing
  // it explicitly keeps zero bytes in the result.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), md, &len)) {
    throw std::runtime_error("hmac-sha1 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char shifted right would index outside the digit table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // In blocks a multiple of 3 long, so no padding falls inside and the
  // length always fits OpenSSL's int (a reference clip may be large).
  constexpr std::size_t kBlock = 3 * (1u << 20);
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after its output; the next block overwrites it, and the last
  // one falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    std::string_view piece = bytes.substr(at, kBlock);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes_of(piece),
                            static_cast<int>(piece.size()));
    written += static_cast<std::size_t>(n);
  }
  out.resize(written);
  return out;
}

// Follows the non-strict reading of Python's binascii: characters outside
// the alphabet are skipped, enough padding ends the data.
std::string base64_decode_lenient(std::string_view text) {
  // The whole text is checked before decoding, so a non-ASCII byte throws even when it follows the
  // padding that would end the data.
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // quad_pos counts the characters taken of the current group of four, and left holds their bits
  // not yet written out. For "Zg==", Z is 25 and g is 32, so the second character yields (25 << 2)
  // | (32 >> 4) = 102, which is "f"; the two "=" then bring the count to 4 and end the data.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Padding counts only after two characters of a group, when at least one byte is out;
      // earlier "=" signs are ignored. Whatever follows sufficient padding is not decoded.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;
    // A data character after too little padding cancels it, and the group simply goes on.
    pads = 0;
    unsigned u = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = u;
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<char>((left << 2) | (u >> 4)));
        left = u & 0x0f;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<char>(((left << 4) | (u >> 2)) & 0xff));
        left = u & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<char>(((left << 6) | u) & 0xff));
        left = 0;
        break;
    }
  }
  // A lone last character carries 6 bits, too few for a byte. "Zm9vZ" has produced 3 bytes by now,
  // so the message reports 3 / 3 * 4 + 1 = 5 characters.
  if (quad_pos == 1) {
    throw std::invalid_argument(fmt::format(
        "Invalid base64-encoded string: number of data characters ({}) cannot be 1 more than a "
        "multiple of 4",
        out.size() / 3 * 4 + 1));
  }
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

std::string urlsafe_base64_decode(std::string_view text) {
  std::string translated(text);
  for (char& c : translated) {
    // "+" and "/" pass through unchanged, so text in the standard alphabet is read as well.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return base64_decode_lenient(translated);
}

std::string random_uuid4_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for an identifier");
  // Sets the version: the high half of byte 6 becomes hex digit 12, so 0xFF turns into 0x4F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the variant in the top two bits of byte 8, so hex digit 16 is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::string random_uuid4() {
  std::string h = random_uuid4_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

namespace {

// The 32 lower-case digits of a UUID in any notation Python's uuid.UUID reads.
std::optional<std::string> uuid_digits(std::string_view text) {
  // The prefixes are matched in lower case only; an upper-case "URN:" stays in and fails at the
  // first letter that is no hex digit.
  std::string s(text);
  for (std::string_view prefix : {"urn:", "uuid:"}) {
    // One left-to-right pass, as str.replace does.
    for (auto pos = s.find(prefix); pos != std::string::npos; pos = s.find(prefix, pos)) s.erase(pos, prefix.size());
  }
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == '{' || s[b] == '}')) ++b;
  while (e > b && (s[e - 1] == '{' || s[e - 1] == '}')) --e;
  std::string digits;
  for (std::size_t i = b; i < e; ++i) {
    // Hyphens are dropped wherever they stand; only the count of 32 digits decides, not the
    // grouping.
    if (s[i] == '-') continue;
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    digits += "0123456789abcdef"[v];
  }
  if (digits.size() != 32) return std::nullopt;
  return digits;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::optional<std::string> d = uuid_digits(text);
  if (!d) return std::nullopt;
  return d->substr(0, 8) + "-" + d->substr(8, 4) + "-" + d->substr(12, 4) + "-" + d->substr(16, 4) + "-" +
         d->substr(20);
}

bool is_uuid4(std::string_view text) {
  std::optional<std::string> digits = uuid_digits(text);
  if (!digits) return false;
  // The mask keeps the digit's top two bits: 9 (1001) gives 8 and passes, c (1100) stays 12 and
  // fails.
  bool rfc4122 = (hex_value((*digits)[16]) & 0xC) == 0x8;
  return rfc4122 && (*digits)[12] == '4';
}

}  // namespace qvn::crypto
