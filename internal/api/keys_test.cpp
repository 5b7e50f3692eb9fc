/*
 * Drives ToUAPIKey through tables of accepted and refused key texts. The accepted spellings must
 * all collapse to one hex string, and the refused ones must fail with one of two exact messages. A
 * separate case pins the order of attempts: base64 on the whole text first, then the "0x" prefix.
 * The base64 decoder is local to keys.cpp, so its padding, alphabet and line break rules are
 * exercised through the public function.
 */
#include "internal/api/keys.h"

#include <gtest/gtest.h>

namespace ketctl::api {
namespace {

// The leading bytes fb ef ff split into the 6-bit values 62, 62, 63, 63, so the base64 forms start
// with "++//" or "--__" and cover both characters in which the two alphabets differ.
constexpr const char* kHex = "fbefff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ToUAPIKey, EveryFormOfOneKey) {
  const std::string forms[] = {
      kHex,
      "FBEFFF030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
      "0xFBEFFF030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
      " \t0xfbefff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\r\n",
      "++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",   // standard, padded
      "++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",    // standard, unpadded
      "--__AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",   // URL-safe, padded
      "--__AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",    // URL-safe, unpadded
      "++//AwQFBgcICQoL\r\nDA0ODxAREhMUFRYX\nGBkaGxwdHh8=",  // line breaks skipped
      "++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",   // non-zero leftover bits
      "\u00a0++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\u2003",
  };
  for (const std::string& in : forms) {
    SCOPED_TRACE(in);
    const auto got = ToUAPIKey(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, kHex);
  }
}

// One valid key in 4096 has a base64 text beginning with "0x": it is read
// as base64, never cut to a hex prefix.
TEST(ToUAPIKey, Base64TextBeginningWith0x) {
  // '0' has the value 52 and 'x' 49, so "0xAA" decodes to d3 10 00. Dropping "0x" first would
  // leave 42 characters, too few for 32 bytes.
  const auto got = ToUAPIKey(" 0xAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "d31000" + std::string(58, '0'));
}

TEST(ToUAPIKey, Refused) {
  struct Case {
    std::string in, err;
  };
  // Hex of the wrong length, or with a stray "g", still consists of base64 characters, so it is
  // the decoded size that refuses it: 64 characters give 48 bytes, not 32. Blanks inside the text
  // are neither trimmed nor skipped.
  const Case cases[] = {
      {"", "empty key"},
      {" \n", "empty key"},
      {"0x", "empty key"},
      {" 0x ", "empty key"},
      {"AAAAAAAAAAAAAAAAAAAAAA==", "invalid wireguard key encoding"},  // 16 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==",
       "invalid wireguard key encoding"},  // 64 bytes
      {std::string(kHex).substr(0, 62), "invalid wireguard key encoding"},
      {std::string(kHex) + "20", "invalid wireguard key encoding"},
      {"0X" + std::string(kHex), "invalid wireguard key encoding"},
      {"0xfbefff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1", "invalid wireguard key encoding"},
      {std::string(kHex).substr(0, 63) + "g", "invalid wireguard key encoding"},
      {"++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "invalid wireguard key encoding"},
      {"++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh=8", "invalid wireguard key encoding"},
      {"++__AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "invalid wireguard key encoding"},  // mixed
      {"++// AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "invalid wireguard key encoding"},
      {"++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\t=", "invalid wireguard key encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ToUAPIKey(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace ketctl::api
