#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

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

// The texts users and the README meet, on every C library (musl's own
// would say "address in use", "resource busy", "I/O error").
TEST(Error, ErrnoTextsAreOurOwn) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {ENOENT, "no such file or directory"},
      {EBUSY, "device or resource busy"},
      {EIO, "input/output error"},
      {EAGAIN, "resource temporarily unavailable"},
      {EWOULDBLOCK, "resource temporarily unavailable"},
      {ECONNREFUSED, "connection refused"},
      {ETIMEDOUT, "connection timed out"},
      {ENODEV, "no such device"},
      {EPERM, "operation not permitted"},
      {EEXIST, "file exists"},
      {ENOBUFS, "no buffer space available"},
      {EMSGSIZE, "message too long"},
      {ENETUNREACH, "network is unreachable"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ECHILD, "no child processes"},
      {ENOTSUP, "operation not supported"},
      {EDOTDOT, "RFS specific error"},  // a leading acronym keeps its case
      {0, "unknown error 0"},
      {41, "unknown error 41"},
      {-1, "unknown error -1"},
      {4096, "unknown error 4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
  EXPECT_EQ(PathError("open", "/x", EIO).message(), "open /x: input/output error");
}

#ifdef __GLIBC__
// The table is glibc's wording: every errno Linux has, with a lower-case
// first letter unless it begins an acronym ("RFS", "I/O").
TEST(Error, ErrnoTableIsGlibcWording) {
  for (int err = 1; err <= 133; ++err) {
    std::string want = std::strerror(err);
    if (want.size() > 1 && std::islower(static_cast<unsigned char>(want[1]))) {
      want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
    }
    EXPECT_EQ(ErrnoText(err), want) << err;
  }
}

TEST(Error, SignalTableIsGlibcWording) {
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    const char* d = ::sigdescr_np(sig);
    if (d == nullptr) {
      EXPECT_EQ(SignalText(sig), "signal " + std::to_string(sig));
      continue;
    }
    std::string want = d;
    if (want.size() > 1 && std::islower(static_cast<unsigned char>(want[1]))) {
      want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
    }
    EXPECT_EQ(SignalText(sig), want) << sig;
  }
}
#endif

TEST(Error, SignalTexts) {
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGCHLD), "child exited");  // musl: "child process status"
  EXPECT_EQ(SignalText(SIGXCPU), "CPU time limit exceeded");
  EXPECT_EQ(SignalText(SIGRTMIN + 1), "signal " + std::to_string(SIGRTMIN + 1));
}

}  // namespace
}  // namespace ketctl::base
