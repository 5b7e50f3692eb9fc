// A test that cannot run for want of root or of a peer program (unbound,
// knot-resolver, dnsdist, wireguard-go, dig, dnspython, a shell) skips in a
// developer's partial run. The full test run installs every one of them and
// runs as root, and sets KETCTL_REQUIRE_ALL=1: there such a test fails
// instead, so that a green run never quietly tests less. What the kernel
// itself cannot do (an offload, IPv6 loopback) stays a plain GTEST_SKIP.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ketctl::testutil {

inline bool RequireAll() {
  const char* v = std::getenv("KETCTL_REQUIRE_ALL");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace ketctl::testutil

#define KETCTL_SKIP_MISSING(reason)                                                         \
  do {                                                                                      \
    if (::ketctl::testutil::RequireAll()) {                                                 \
      GTEST_FAIL() << (reason) << " (every peer and root are required: KETCTL_REQUIRE_ALL=1)"; \
    } else {                                                                                \
      GTEST_SKIP() << (reason);                                                             \
    }                                                                                       \
  } while (0)
