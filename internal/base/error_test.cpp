/*
 * Checks that wrapping keeps the identity and errno of the cause, and that platform texts start in
 * lower case.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ketctl::base {
namespace {

TEST(Error, WrapKeepsCauseInspectable) {
  const Error root = PathError("open", "/x/session.json", ENOENT);
  const Error wrapped = Wrap("no session: run ketctl connect first", root);
  EXPECT_EQ(wrapped.message(),
            "no session: run ketctl connect first: open /x/session.json: no such file or directory");
  EXPECT_TRUE(Is(wrapped, root));
  // The wrapper's own errno is 0; ENOENT is found one step down, in root.
  EXPECT_EQ(Errno(wrapped), ENOENT);
  EXPECT_FALSE(Is(wrapped, Canceled()));
  // Holds because both calls of Canceled() return the same node.
  EXPECT_TRUE(Is(Wrap("x", Canceled()), Canceled()));
  // Same text is not the same error value.
  EXPECT_FALSE(Error("context canceled").same(Canceled()));
}

TEST(Error, ErrnoTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
}

}  // namespace
}  // namespace ketctl::base
