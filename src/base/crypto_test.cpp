/*
 * Compares digests, the MAC and Base64 with known values, then checks random UUIDs for form and
 * distinctness and the UUID reader against valid and invalid notations.
 */
#include "base/crypto.h"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qvn::crypto {
namespace {

TEST(Crypto, DigestsAndBase64) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("3abc"), "2f4fe09bb4f6bb9ad8ee6e7579e8f5e1");
  // RFC 2202 test case 2.
  EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // The characters stand for 62, 63, 62, 63, whose 24 bits regroup into the bytes fb, ff and bf.
  EXPECT_EQ(urlsafe_base64_decode("-_-_"), "\xfb\xff\xbf");
  // Three characters with no padding leave the group unfinished, which the lenient reader still
  // rejects.
  EXPECT_THROW(urlsafe_base64_decode("abc"), std::invalid_argument);
  for (const auto& [raw, encoded] : {std::pair<std::string, std::string>{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="},
                                     {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64_encode(raw), encoded);
  }
  // The two extra bytes form a second block that ends in padding, so the join between blocks and
  // the final length are both tested.
  const std::string big(3 * (1u << 20) + 2, '\x5a');  // crosses an internal block
  EXPECT_EQ(base64_decode_lenient(base64_encode(big)), big);
}

TEST(Crypto, Uuid4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = random_uuid4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    // Index 14 opens the third group, after 8 + 4 digits and two hyphens: the version digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(is_uuid4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  const std::pair<const char*, bool> cases[] = {
      {"0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", true},
      {"0B6C1E9E-2F9C-4E2A-9A47-3D1F4C8B2A10", true},
      {"{0b6c1e9e2f9c4e2a9a473d1f4c8b2a10}", true},
      {"urn:uuid:0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a10", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},  // version 1
      {"0b6c1e9e-2f9c-4e2a-ca47-3d1f4c8b2a10", false},  // not the RFC 4122 variant
      {"0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a1", false},
      {"0b6c1e9e-2f9c-4e2a-9a47-3d1f4c8b2a1g", false},
      {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_uuid4(text), ok) << text;
}

}  // namespace
}  // namespace qvn::crypto
