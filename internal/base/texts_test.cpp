#include "internal/base/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketctl::base {
namespace {

// Every text reads back as it was given, whether it is held as a network
// or as its bytes.
TEST(PackedTexts, TextsReadBackExactly) {
  const std::vector<std::string> texts = {
      "10.0.0.0/8", "192.0.2.1", "0.0.0.0/0", "255.255.255.255/32", "10.77.0.5/24",
      // Not in the one form a network is written back in: kept as bytes.
      "01.2.3.4", "1.2.3.4/08", "1.2.3.4/33", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4",
      "1.2.3.4 ", "1.2.3.4/", "1.2.3.4-1.2.3.9", "2001:db8::/32", "", "host.example",
      std::string("a\0b", 3), std::string(200, 'x'), std::string(100000, 'y'), "1.2.3.4/32"};
  PackedTexts packed(texts);
  EXPECT_EQ(packed.size(), texts.size());
  EXPECT_EQ(packed, texts);
  std::vector<std::string> back(packed.begin(), packed.end());
  EXPECT_EQ(back, texts);
  const PackedTexts copy = packed;
  EXPECT_EQ(copy, packed);
  PackedTexts more = copy;
  more.push_back("10.1.0.0/16");
  EXPECT_FALSE(more == packed);
  EXPECT_EQ(std::string(*std::next(more.begin(), static_cast<std::ptrdiff_t>(texts.size()))),
            "10.1.0.0/16");
}

// A network costs five bytes, across as many blocks as the list needs.
TEST(PackedTexts, NetworksTakeFiveBytesEach) {
  PackedTexts packed;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    packed.push_back("172.16." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
                     (i % 3 == 0 ? "" : "/32"));
  }
  EXPECT_EQ(packed.record_bytes(), std::size_t{kCount} * 5);
  int i = 0;
  for (std::string_view t : packed) {
    ASSERT_EQ(t, "172.16." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
                     (i % 3 == 0 ? "" : "/32"));
    ++i;
  }
  EXPECT_EQ(i, kCount);
  // An iterator copied keeps its own text.
  auto it = packed.begin();
  auto copy = it;
  ++it;
  EXPECT_EQ(*copy, "172.16.0.0");
  EXPECT_EQ(*it, "172.16.0.1/32");
}

}  // namespace
}  // namespace ketctl::base
