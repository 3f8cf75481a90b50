/*
 * Encodes bytes to Base64 through OpenSSL and decodes Base64 text with a hand-written, forgiving
 * reader. The decoder gathers characters in groups of four and throws std::invalid_argument when
 * the text ends inside a group.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

#include <fmt/format.h>

namespace qvn::base64 {

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
  // In blocks a multiple of 3 long, so no padding falls inside and the
  // length always fits OpenSSL's int.
  constexpr std::size_t kBlock = 3 * (1u << 20);
  // Four characters for every three bytes begun: 4 bytes need 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    std::string_view piece = bytes.substr(at, kBlock);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    written += static_cast<std::size_t>(n);
  }
  out.resize(written);
  return out;
}

// Follows the non-strict reading of Python's binascii: characters outside
// the alphabet are skipped, enough padding ends the data.
std::string decode_lenient(std::string_view text) {
  // Checked up front, so a non-ASCII byte is refused even when it follows the padding.
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Position 2 needs two pads and position 3 needs one. "QQ==" returns one byte at the second
      // "=", and whatever follows is ignored. A "=" earlier in a group is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;
    // A data character after a lone "=" resumes the group, so earlier pads no longer count.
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
  // One leftover character carries only 6 bits, less than a byte. Five characters give 3 bytes,
  // reported as 3 / 3 * 4 + 1 = 5.
  if (quad_pos == 1) {
    throw std::invalid_argument(fmt::format(
        "Invalid base64-encoded string: number of data characters ({}) cannot be 1 more than a "
        "multiple of 4",
        out.size() / 3 * 4 + 1));
  }
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace qvn::base64
