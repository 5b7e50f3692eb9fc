// The three keypair slots of a peer (previous, current, next) and how new
// keypairs move through them.
#include "internal/wg/device/keypair.h"

#include <gtest/gtest.h>

#include <memory>

namespace ketctl::wg {
namespace {

TEST(KeypairsTest, SlotsFollowTheInitiatorAndResponderRules) {
  auto make = [](bool initiator) {
    auto kp = std::make_shared<Keypair>();
    kp->i_am_the_initiator = initiator;
    return kp;
  };
  // The responder's new keypair waits in next; the previous session is
  // dropped at once, and the current one stays until the new is confirmed.
  Keypairs k;
  auto first = make(true), second = make(true), answered = make(false);
  k.Insert(first);
  k.Insert(second);
  ASSERT_EQ(k.Current(), second);
  ASSERT_EQ(k.Previous(), first);
  k.Insert(answered);
  EXPECT_EQ(k.Next(), answered);
  EXPECT_EQ(k.Current(), second);
  EXPECT_EQ(k.Previous(), nullptr);
  EXPECT_EQ(first.use_count(), 1) << "the previous keypair is released";
  // The first data message on it confirms it.
  EXPECT_TRUE(k.ReceivedWith(answered));
  EXPECT_EQ(k.Current(), answered);
  EXPECT_EQ(k.Previous(), second);
  EXPECT_EQ(k.Next(), nullptr);

  // The initiator with a responder's keypair pending: that one becomes
  // previous, the current one is released, the new one is current.
  auto pending = make(false), mine = make(true);
  k.Insert(pending);
  k.Insert(mine);
  EXPECT_EQ(k.Current(), mine);
  EXPECT_EQ(k.Previous(), pending);
  EXPECT_EQ(k.Next(), nullptr);
  EXPECT_EQ(answered.use_count(), 1);
}

}  // namespace
}  // namespace ketctl::wg
