#include "internal/wg/wg.h"

#include <gtest/gtest.h>

namespace ketctl::wg {
namespace {

TEST(ValidateUAPI, NeedsThePrivateKeyKeyAnywhere) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"[Interface]\nPrivateKey = abc\n", false},
      {"Private_key=abc\n", false},
      {"private_key=0123\n", true},
      {"listen_port=1\nx private_key=y\n", true},  // in the middle of a line counts
      {"private_key=", true},
  };
  for (const auto& c : cases) {
    auto st = ValidateUAPI(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "uapi missing private_key");
    }
  }
}

}  // namespace
}  // namespace ketctl::wg
