#include "internal/base/fd.h"

#include <gtest/gtest.h>

namespace ketctl::base {
namespace {

TEST(EventFd, SignalWakesUntilDrained) {
  auto ev = EventFd::Create();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(ev->Drain());
  ev->Signal();
  ev->Signal();
  ev->Wait();  // returns at once and leaves the signal in place
  EXPECT_TRUE(ev->Drain());
  EXPECT_FALSE(ev->Drain());
  EXPECT_FALSE(EventFd().ok());
}

}  // namespace
}  // namespace ketctl::base
