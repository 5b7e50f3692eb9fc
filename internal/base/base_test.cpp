/*
 * Tests the base helpers: error wrapping and identity, the wake-up behaviour of EventFd, and the
 * text functions. The text cases concentrate on UTF-8, where white space may take several bytes
 * and malformed bytes must survive unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace ketctl::base {
namespace {

TEST(Error, WrapKeepsCauseInspectable) {
  const Error root = PathError("open", "/x/session.json", ENOENT);
  const Error wrapped = Wrap("no session: run ketctl connect first", root);
  EXPECT_EQ(wrapped.message(),
            "no session: run ketctl connect first: open /x/session.json: no such file or directory");
  // The wrapped error still matches its root and yields the root's errno, so callers can test for
  // a cause without parsing the message.
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_EQ(Errno(wrapped), ENOENT);
  EXPECT_FALSE(Is(wrapped, Canceled()));
  EXPECT_TRUE(Is(Wrap("x", Canceled()), Canceled()));
  // Same text is not the same error value.
  EXPECT_FALSE(Error("context canceled").same(Canceled()));
}

TEST(Error, ErrnoTextsAreLowerCase) {
  // The C library capitalises these texts; lower case lets them follow a colon within a longer
  // message.
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
}

TEST(EventFd, SignalWakesUntilDrained) {
  auto ev = EventFd::Create();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(ev->Drain());
  ev->Signal();
  // Two signals before a drain merge into one: the first Drain below reports true and the second
  // false.
  ev->Signal();
  ev->Wait();  // returns at once and leaves the signal in place
  EXPECT_TRUE(ev->Drain());
  EXPECT_FALSE(ev->Drain());
  // A default-constructed EventFd reports itself unusable; Create is what makes a working one.
  EXPECT_FALSE(EventFd().ok());
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u2003x\u3000\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence stays
}

TEST(Text, FieldsAndSplit) {
  // The no-break space separates fields just as an ASCII blank does, which makes "dev" and "eth0"
  // two of the five.
  const auto f = Fields("  default via 10.0.0.1\n dev\u00a0eth0 \n");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "default");
  EXPECT_EQ(f[3], "dev");
  EXPECT_EQ(f[4], "eth0");
  EXPECT_TRUE(Fields(" \n ").empty());
  // Unlike Fields, Split keeps empty parts: four commas give five parts, including the empty ones
  // at both ends.
  const auto p = Split(",a,,b,", ",");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1], "a");
  EXPECT_EQ(p[2], "");
}

TEST(Text, Quote) {
  struct Case { std::string in, want; };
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
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ketctl::base
