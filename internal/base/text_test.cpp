/*
 * Checks trimming, splitting and quoting on Unicode spaces, empty pieces and malformed UTF-8.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ketctl::base {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u2003x\u3000\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  // The backward scan removes the space, then stops at the invalid byte.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence stays
}

TEST(Text, FieldsAndSplit) {
  const auto f = Fields("  default via 10.0.0.1\n dev\u00a0eth0 \n");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "default");
  EXPECT_EQ(f[3], "dev");
  EXPECT_EQ(f[4], "eth0");
  EXPECT_TRUE(Fields(" \n ").empty());
  const auto p = Split(",a,,b,", ",");
  // Four commas give five pieces, the first and last of them empty.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1], "a");
  EXPECT_EQ(p[2], "");
}

TEST(Text, Quote) {
  struct Case { std::string in, want; };
  // The row starting with a NUL byte passes its length, 3, because a string built from the bare
  // literal would end at that NUL.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\u00e9llo \u4e16", "\"h\u00e9llo \u4e16\""},
      {"\u00a0\u2028", "\"\\u00a0\\u2028\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
  };
  // Streaming the input shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ketctl::base
