/*
 * Checks the sealed line format against a line made by another implementation, by round trips, and
 * with damaged or malformed input. detail::seal takes its nonce as an argument, which makes the
 * fixed line reproducible, while encrypt_log draws a new one on each call. The remaining tests
 * cover Base64 reading and key parsing; the key test changes the process environment and unsets
 * the variable again at its end.
 */
#include "runtime/crypt_logger.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvn::runtime {
namespace {

// A key made for these tests only.
const LogKey& test_key() {
  // The text must stay at 32 allowed characters, because dereferencing an empty optional is
  // undefined.
  static const LogKey key = *parse_log_key("TEST_KEY_0123456789_ABCDEFGHIJKL");
  return key;
}

// Made once with Python's cryptography package (AESGCM, nonce 00..0f).
constexpr const char* kVectorLine =
    "AAECAwQFBgcICQoLDA0OD/UgjdjWbjwtu/oWryLUpTSoMhHsmT0Lp7A60n2BCxx6xazQMtHHtUC85aruVJqvlu7AtJZ3PveAYraxwDRS7vw=";
constexpr const char* kVectorMessage = "[2024-01-02 03:04:05] 上传音频 ok 🎬\tdone\n";

bool is_decrypt_error(const std::string& s) { return s.starts_with(DECRYPT_ERROR_PREFIX); }

TEST(CryptLogger, FixedVectorMatchesAnIndependentImplementation) {
  std::array<unsigned char, 16> nonce{};
  // The nonce bytes 0 to 15 are the ones the fixed line was made with; with key, nonce and message
  // given, sealing is deterministic.
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(detail::seal(kVectorMessage, test_key(), nonce), kVectorLine);
  EXPECT_EQ(decrypt_log(kVectorLine, test_key()), kVectorMessage);
}

TEST(CryptLogger, LineLengthsFollowTheLayout) {
  EXPECT_EQ(encrypt_log("", test_key()), "");
  std::string one = encrypt_log("x", test_key());
  // 16 + 16 + 1 = 33 bytes divide evenly by three, giving 44 characters without padding.
  EXPECT_EQ(one.size(), 44u);
  EXPECT_NE(one.back(), '=');
  std::string three = encrypt_log("xyz", test_key());
  // 35 bytes leave two over, so the twelfth group of four ends in a single '='.
  EXPECT_EQ(three.size(), 48u);
  EXPECT_TRUE(three.ends_with("=") && !three.ends_with("=="));
}

TEST(CryptLogger, RoundTripsWithAFreshNonceEachTime) {
  const std::vector<std::string> messages = {
      "plain", "中文日志 ✓", "emoji 🎬🎤", "tab\there", "two\nlines\n", "\r\n", std::string(5000, 'a')};
  for (const auto& m : messages) {
    std::string a = encrypt_log(m, test_key());
    std::string b = encrypt_log(m, test_key());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('\n'), std::string::npos);
    // Base64 writes four characters for each started group of three bytes: "plain" gives 32 + 5 =
    // 37 bytes, 13 groups, 52 characters.
    EXPECT_EQ(a.size(), 4 * ((32 + m.size() + 2) / 3));
    EXPECT_EQ(decrypt_log(a, test_key()), m);
    EXPECT_EQ(decrypt_log(b + "\n", test_key()), m) << "trailing line end is skipped";
  }
}

TEST(CryptLogger, InvalidUtf8MessageBecomesAMarkerLine) {
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  std::string bad = "caf\xc3";
  EXPECT_EQ(encrypt_log(bad, test_key()), std::string(ENCRYPT_ERROR_PREFIX) + bad);
}

TEST(CryptLogger, EveryAlteredByteIsRejected) {
  std::string raw = detail::base64_decode_lenient(kVectorLine);
  ASSERT_EQ(raw.size(), 32u + std::string(kVectorMessage).size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string altered = raw;
    // One flipped bit at a time, moving through nonce, tag and ciphertext. The result is encoded
    // again, so the damage reaches the tag check and not the Base64 reader.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    std::string out = decrypt_log(detail::base64_encode(altered), test_key());
    EXPECT_TRUE(is_decrypt_error(out)) << "byte " << i << ": " << out;
  }
}

TEST(CryptLogger, BadLinesDecodeToAnErrorText) {
  std::string other_key_line = encrypt_log("secret", *parse_log_key("OTHER_KEY_0123456789_ABCDEFGHIJK"));
  std::array<unsigned char, 16> nonce{};
  // seal does not check the encoding, so this line carries a correct tag and fails only at the
  // UTF-8 test after decryption.
  std::string not_utf8 = detail::seal("\xff\xfe", test_key(), nonce);
  std::string raw = detail::base64_decode_lenient(kVectorLine);
  // The cases fail at different stages. "nonce only" and "short tag" stop at the tag size test;
  // "tag without ciphertext" has all 16 tag bytes but fails authentication, since that tag was
  // computed over the ciphertext now cut off.
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"marker line", std::string(ENCRYPT_ERROR_PREFIX) + "hello"},
      {"other key", other_key_line},
      {"not utf-8 inside", not_utf8},
      {"one data character too many", "AAAAA"},
      {"missing padding", "AAAAAA"},
      {"non-ascii", "AAAA中"},
      {"nonce only", detail::base64_encode(raw.substr(0, 16))},
      {"short tag", detail::base64_encode(raw.substr(0, 20))},
      {"tag without ciphertext", detail::base64_encode(raw.substr(0, 32))},
  };
  for (const auto& c : cases) {
    std::string out = decrypt_log(c.line, test_key());
    EXPECT_TRUE(is_decrypt_error(out)) << c.name << ": " << out;
    // A bare prefix is not enough: a reason has to follow it.
    EXPECT_GT(out.size(), DECRYPT_ERROR_PREFIX.size()) << c.name;
  }
}

TEST(CryptLogger, Base64ReadingSkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(detail::base64_decode_lenient("aGVs\nbG8=\r\n"), "hello");
  EXPECT_EQ(detail::base64_decode_lenient("aGVsbG8=trailing"), "hello");
  EXPECT_EQ(detail::base64_decode_lenient("aG Vs*bG8="), "hello");
  // Seven characters leave the last group one short, and without '=' that is an error.
  EXPECT_THROW(detail::base64_decode_lenient("aGVsbG8"), std::invalid_argument);
}

TEST(CryptLogger, KeySettingIsStrict) {
  EXPECT_TRUE(parse_log_key("ABCDEFGHIJKLMNOPQRSTUVWXYZ_01234"));
  // In order: empty, too short, lower case, 33 characters, and a hyphen at the right length.
  for (const char* bad : {"", "short", "abcdefghijklmnopqrstuvwxyz_01234",
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ_012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ-01234"}) {
    EXPECT_FALSE(parse_log_key(bad)) << bad;
  }
  ::unsetenv(LOG_KEY_ENV);
  EXPECT_FALSE(log_key_from_environment().present);
  ::setenv(LOG_KEY_ENV, "bad", 1);
  auto bad = log_key_from_environment();
  EXPECT_TRUE(bad.present);
  EXPECT_FALSE(bad.key);
  ::setenv(LOG_KEY_ENV, "TEST_KEY_0123456789_ABCDEFGHIJKL", 1);
  auto good = log_key_from_environment();
  ASSERT_TRUE(good.key);
  EXPECT_EQ(good.key->bytes, test_key().bytes);
  ::unsetenv(LOG_KEY_ENV);
}

}  // namespace
}  // namespace qvn::runtime
