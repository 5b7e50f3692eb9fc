// The timer state machine: a wheel on a clock of the test's own arms,
// re-arms, cancels and fires each peer's timers; and the rules by which the
// data path and the handshakes move a peer's timers on its device's wheel.
// Peers need a device (for its identity and index table): one on an
// in-memory TUN and bind, never up. The peers here are never added to that
// device, so its own wheel never fires them.
#include "internal/wg/device/timers.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/wg/conn/testing/fake_bind.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/logger.h"
#include "internal/wg/device/peer.h"
#include "internal/wg/tun/testing/fake_tun.h"

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;
using Fired = std::pair<Peer*, TimerKind>;

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = Device::Create(std::make_shared<testing::FakeTun>(),
                             std::make_unique<testing::FakeBind>(std::make_shared<testing::FakeNetwork>(),
                                                                 *IpAddress::Parse("127.0.0.1")),
                             std::make_shared<Logger>(Logger::Level::kSilent));
    ASSERT_TRUE(device_);
    Key k1{}, k2{};
    k1[0] = 1;
    k2[0] = 2;
    p1_ = std::make_unique<Peer>(*device_, k1);
    p2_ = std::make_unique<Peer>(*device_, k2);
  }
  void TearDown() override {
    p1_.reset();
    p2_.reset();
    if (device_) device_->Close();
  }

  // A wheel on the test's clock that records what fires.
  std::unique_ptr<TimerWheel> MakeWheel() {
    auto w = std::make_unique<TimerWheel>([this] { return now_; },
                                          [this](Peer& p, TimerKind k) { fired_.emplace_back(&p, k); });
    w->Add(p1_.get());
    w->Add(p2_.get());
    return w;
  }
  // Moves the clock to t0 + at and fires what is due; returns what fired.
  std::vector<Fired> At(TimerWheel& w, Clock::duration at) {
    now_ = t0_ + at;
    fired_.clear();
    const std::size_t n = w.FireDue();
    EXPECT_EQ(n, fired_.size());
    return std::exchange(fired_, {});
  }
  std::optional<Clock::time_point> DueOf(Peer& p, TimerKind k) {
    return device_->timers().State(p).due[static_cast<int>(k)];
  }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Peer> p1_, p2_;
  const Clock::time_point t0_ = Clock::time_point{} + 1000h;
  Clock::time_point now_ = t0_;
  std::vector<Fired> fired_;
};

TEST_F(TimersTest, FireInDueOrderOnceEach) {
  auto w = MakeWheel();
  Peer &a = *p1_, &b = *p2_;
  w->Enable(a, true);
  w->Enable(b, true);
  w->Mod(a, TimerKind::kNewHandshake, 3s);
  w->Mod(b, TimerKind::kSendKeepalive, 1s);
  w->Mod(a, TimerKind::kZeroKeyMaterial, 2s);
  w->Mod(b, TimerKind::kPersistentKeepalive, 2s);
  EXPECT_TRUE(w->Pending(a, TimerKind::kNewHandshake));
  EXPECT_FALSE(w->Pending(a, TimerKind::kSendKeepalive));

  EXPECT_EQ(At(*w, 999ms), std::vector<Fired>{});
  // Due at the same time: in the order the peers were added.
  EXPECT_EQ(At(*w, 2s), (std::vector<Fired>{{&b, TimerKind::kSendKeepalive},
                                            {&a, TimerKind::kZeroKeyMaterial},
                                            {&b, TimerKind::kPersistentKeepalive}}));
  EXPECT_FALSE(w->Pending(b, TimerKind::kSendKeepalive));
  EXPECT_TRUE(w->Pending(a, TimerKind::kNewHandshake));
  EXPECT_EQ(At(*w, 2500ms), std::vector<Fired>{});
  EXPECT_EQ(At(*w, 10s), (std::vector<Fired>{{&a, TimerKind::kNewHandshake}}));
  EXPECT_EQ(At(*w, 20s), std::vector<Fired>{});
}

TEST_F(TimersTest, ReArmCancelAndArmIfIdle) {
  auto w = MakeWheel();
  Peer& a = *p1_;
  w->Enable(a, true);
  // Mod replaces the due time, later or sooner.
  w->Mod(a, TimerKind::kRetransmitHandshake, 1s);
  w->Mod(a, TimerKind::kRetransmitHandshake, 5s);
  EXPECT_EQ(At(*w, 2s), std::vector<Fired>{});
  w->Mod(a, TimerKind::kRetransmitHandshake, 1s);  // from t0 + 2s
  EXPECT_EQ(At(*w, 3s), (std::vector<Fired>{{&a, TimerKind::kRetransmitHandshake}}));
  EXPECT_EQ(At(*w, 5s), std::vector<Fired>{});

  // ModIfIdle leaves a pending timer alone and arms an idle one.
  w->Mod(a, TimerKind::kZeroKeyMaterial, 1s);           // due at 6 s
  w->ModIfIdle(a, TimerKind::kZeroKeyMaterial, 10s);    // no change
  w->ModIfIdle(a, TimerKind::kSendKeepalive, 2s);       // due at 7 s
  EXPECT_EQ(At(*w, 6s), (std::vector<Fired>{{&a, TimerKind::kZeroKeyMaterial}}));
  EXPECT_EQ(At(*w, 7s), (std::vector<Fired>{{&a, TimerKind::kSendKeepalive}}));

  // Del cancels.
  w->Mod(a, TimerKind::kNewHandshake, 1s);
  w->Del(a, TimerKind::kNewHandshake);
  EXPECT_FALSE(w->Pending(a, TimerKind::kNewHandshake));
  w->Del(a, TimerKind::kNewHandshake);  // twice is fine
  EXPECT_EQ(At(*w, 60s), std::vector<Fired>{});
}

// Disabled (the device down, the peer not configured) nothing arms, and
// disabling stops every timer for good; a removed peer never fires.
TEST_F(TimersTest, EnableDisableRemove) {
  auto w = MakeWheel();
  Peer &a = *p1_, &b = *p2_;
  w->Mod(a, TimerKind::kSendKeepalive, 1s);
  w->ModIfIdle(a, TimerKind::kNewHandshake, 1s);
  EXPECT_FALSE(w->Pending(a, TimerKind::kSendKeepalive));
  EXPECT_FALSE(w->Pending(a, TimerKind::kNewHandshake));

  w->Enable(a, true);
  w->Mod(a, TimerKind::kSendKeepalive, 1s);
  w->Mod(a, TimerKind::kNewHandshake, 1s);
  w->Enable(a, false);
  EXPECT_FALSE(w->Pending(a, TimerKind::kSendKeepalive));
  w->Enable(a, true);  // what was stopped stays stopped
  EXPECT_EQ(At(*w, 2s), std::vector<Fired>{});

  w->Enable(b, true);
  w->Mod(a, TimerKind::kSendKeepalive, 1s);
  w->Mod(b, TimerKind::kSendKeepalive, 1s);
  w->Remove(&a);
  EXPECT_FALSE(w->Pending(a, TimerKind::kSendKeepalive));
  w->Mod(a, TimerKind::kSendKeepalive, 1s);
  EXPECT_EQ(At(*w, 5s), (std::vector<Fired>{{&b, TimerKind::kSendKeepalive}}));
}

// The actions run without the wheel's lock: one may re-arm its own timer.
TEST_F(TimersTest, ActionMayReArm) {
  TimerWheel* wheel = nullptr;
  int runs = 0;
  TimerWheel w([this] { return now_; },
               [&](Peer& p, TimerKind k) {
                 ++runs;
                 wheel->Mod(p, k, 10s);
               });
  wheel = &w;
  w.Add(p1_.get());
  w.Enable(*p1_, true);
  w.Mod(*p1_, TimerKind::kPersistentKeepalive, 10s);
  for (int i = 1; i <= 3; ++i) {
    now_ = t0_ + i * 10s;
    EXPECT_EQ(w.FireDue(), 1u);
    EXPECT_TRUE(w.Pending(*p1_, TimerKind::kPersistentKeepalive));
  }
  EXPECT_EQ(runs, 3);
  w.Remove(p1_.get());
}

// The rules of the data path and the handshakes, on the device's wheel.
TEST_F(TimersTest, KeepaliveAfterDataReceived) {
  Peer& p = *p1_;
  TimerWheel& w = device_->timers();
  TimersDataReceived(p);
  EXPECT_FALSE(w.Pending(p, TimerKind::kSendKeepalive)) << "disabled";
  w.Enable(p, true);
  const auto before = Clock::now();
  TimersDataReceived(p);
  const auto after = Clock::now();
  const auto due = DueOf(p, TimerKind::kSendKeepalive);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + kKeepaliveTimeout);
  EXPECT_LE(*due, after + kKeepaliveTimeout);
  // More data while it waits: the due time stays, another keepalive is owed.
  TimersDataReceived(p);
  EXPECT_EQ(DueOf(p, TimerKind::kSendKeepalive), due);
  EXPECT_TRUE(w.State(p).need_another_keepalive);
  // Anything authenticated we send is as good as a keepalive.
  TimersAnyAuthenticatedPacketSent(p);
  EXPECT_FALSE(w.Pending(p, TimerKind::kSendKeepalive));
  w.Enable(p, false);
}

TEST_F(TimersTest, NewHandshakeWhenThePeerGoesQuiet) {
  Peer& p = *p1_;
  TimerWheel& w = device_->timers();
  w.Enable(p, true);
  const auto before = Clock::now();
  TimersDataSent(p);
  const auto after = Clock::now();
  const auto due = DueOf(p, TimerKind::kNewHandshake);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + kKeepaliveTimeout + kRekeyTimeout);
  EXPECT_LT(*due, after + kKeepaliveTimeout + kRekeyTimeout + kRekeyTimeoutJitterMax);
  TimersDataSent(p);  // sending on does not push it back
  EXPECT_EQ(DueOf(p, TimerKind::kNewHandshake), due);
  TimersAnyAuthenticatedPacketReceived(p);
  EXPECT_FALSE(w.Pending(p, TimerKind::kNewHandshake));
  w.Enable(p, false);
}

TEST_F(TimersTest, HandshakeRetransmitAndCompletion) {
  Peer& p = *p1_;
  TimerWheel& w = device_->timers();
  w.Enable(p, true);
  const auto before = Clock::now();
  TimersHandshakeInitiated(p);
  const auto after = Clock::now();
  const auto due = DueOf(p, TimerKind::kRetransmitHandshake);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + kRekeyTimeout);
  EXPECT_LT(*due, after + kRekeyTimeout + kRekeyTimeoutJitterMax);

  EXPECT_FALSE(TimersTakeLastMinuteHandshake(p));
  EXPECT_TRUE(TimersTakeLastMinuteHandshake(p)) << "asked for once per handshake";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.CountRetransmit(p));
  TimersHandshakeComplete(p);
  EXPECT_FALSE(w.Pending(p, TimerKind::kRetransmitHandshake));
  EXPECT_FALSE(TimersTakeLastMinuteHandshake(p));
  EXPECT_GT(p.last_handshake_unix_nano.load(), 0);
  EXPECT_EQ(w.State(p).handshake_attempts, 0u);
  ASSERT_TRUE(w.CountRetransmit(p));
  ASSERT_TRUE(w.CountRetransmit(p));
  TimersResetHandshakeAttempts(p);
  EXPECT_EQ(w.State(p).handshake_attempts, 0u);
  // The retransmissions of one handshake run out.
  std::size_t sent = 0;
  while (w.CountRetransmit(p) && sent <= kMaxTimerHandshakes) ++sent;
  EXPECT_EQ(sent, kMaxTimerHandshakes + 1);
  w.Enable(p, false);
}

TEST_F(TimersTest, KeysZeroedAndPersistentKeepalive) {
  Peer& p = *p1_;
  TimerWheel& w = device_->timers();
  w.Enable(p, true);
  const auto before = Clock::now();
  TimersSessionDerived(p);
  const auto zero = DueOf(p, TimerKind::kZeroKeyMaterial);
  ASSERT_TRUE(zero);
  EXPECT_GE(*zero, before + 3 * kRejectAfterTime);
  EXPECT_LE(*zero, Clock::now() + 3 * kRejectAfterTime);

  TimersAnyAuthenticatedPacketTraversal(p);
  EXPECT_FALSE(w.Pending(p, TimerKind::kPersistentKeepalive)) << "not configured";
  p.persistent_keepalive_interval = 25;
  const auto start = Clock::now();
  TimersAnyAuthenticatedPacketTraversal(p);
  const auto keepalive = DueOf(p, TimerKind::kPersistentKeepalive);
  ASSERT_TRUE(keepalive);
  EXPECT_GE(*keepalive, start + 25s);
  EXPECT_LE(*keepalive, Clock::now() + 25s);
  w.Enable(p, false);
}

}  // namespace
}  // namespace ketctl::wg
