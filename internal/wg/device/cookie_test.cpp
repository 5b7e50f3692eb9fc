// MAC1 and MAC2 on handshake messages, cookie replies under load, and the
// rate limiter and load tracker in front of the handshake worker.
#include "internal/wg/device/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>

#include "internal/wg/device/messages.h"
#include "internal/wg/device/noise.h"

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;

template <typename M>
std::span<uint8_t> AsBytes(M& m) {
  return {reinterpret_cast<uint8_t*>(&m), sizeof m};
}

TEST(CookieTest, Mac1WrongRefused) {
  NoiseStaticIdentity id;
  id.Set(CryptoGeneratePrivateKey());
  CookieChecker checker;
  checker.Init(id.PublicKey());
  CookieMaker maker(*id.PublicKey());
  const uint8_t ip[4] = {10, 0, 0, 1};
  const auto t = Clock::now();

  MessageHandshakeInitiation m{};
  m.header.type.set(1);
  maker.AddMacs(AsBytes(m), t);
  EXPECT_EQ(checker.Validate(AsBytes(m), ip, 1, false, t), CookieMacState::kValidMacButNoCookie);
  auto bad = m;
  bad.macs.mac1[0] ^= 1;
  EXPECT_EQ(checker.Validate(AsBytes(bad), ip, 1, false, t), CookieMacState::kInvalidMac);
  bad = m;
  bad.sender_index.set(99);  // covered by MAC1
  EXPECT_EQ(checker.Validate(AsBytes(bad), ip, 1, false, t), CookieMacState::kInvalidMac);
  EXPECT_EQ(checker.Validate(AsBytes(m).first(100), ip, 1, false, t), CookieMacState::kInvalidMac);

  // MAC1 is keyed by the receiver's public key.
  NoiseStaticIdentity other;
  other.Set(CryptoGeneratePrivateKey());
  CookieChecker other_checker;
  other_checker.Init(other.PublicKey());
  EXPECT_EQ(other_checker.Validate(AsBytes(m), ip, 1, false, t), CookieMacState::kInvalidMac);
}

TEST(CookieTest, CookieReplyUnderLoadThenMac2Accepted) {
  // Responder r under load; initiator i knows r's public key.
  NoiseStaticIdentity r;
  r.Set(CryptoGeneratePrivateKey());
  CookieChecker checker;
  checker.Init(r.PublicKey());
  CookieMaker maker(*r.PublicKey());
  const uint8_t ip[4] = {198, 51, 100, 7};
  const auto t = Clock::now();

  MessageHandshakeResponse m{};
  m.header.type.set(2);
  m.sender_index.set(1234);
  maker.AddMacs(AsBytes(m), t);
  EXPECT_FALSE(maker.has_valid_cookie(t));
  ASSERT_EQ(checker.Validate(AsBytes(m), ip, 4000, true, t), CookieMacState::kValidMacButNoCookie);

  MessageHandshakeCookie reply;
  ASSERT_TRUE(checker.CreateReply(reply, AsBytes(m), 1234, ip, 4000, t));
  EXPECT_EQ(MessageDetermineType(AsBytes(reply).data(), sizeof reply), MessageType::kHandshakeCookie);
  EXPECT_EQ(reply.receiver_index.get(), 1234u);
  auto tampered = reply;
  tampered.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(maker.ConsumeReply(tampered, t));
  ASSERT_TRUE(maker.ConsumeReply(reply, t));
  EXPECT_FALSE(maker.ConsumeReply(reply, t)) << "one reply per message";
  EXPECT_TRUE(maker.has_valid_cookie(t));

  // The next message carries MAC2 and passes under load, from the same
  // address and port only.
  maker.AddMacs(AsBytes(m), t + 1s);
  EXPECT_EQ(checker.Validate(AsBytes(m), ip, 4000, true, t + 1s), CookieMacState::kValidMacWithCookie);
  EXPECT_EQ(checker.Validate(AsBytes(m), ip, 4001, true, t + 1s), CookieMacState::kValidMacButNoCookie);
  const uint8_t other_ip[4] = {198, 51, 100, 8};
  EXPECT_EQ(checker.Validate(AsBytes(m), other_ip, 4000, true, t + 1s),
            CookieMacState::kValidMacButNoCookie);

  // The cookie ages out for the maker, and the checker's secret rotates.
  maker.AddMacs(AsBytes(m), t + kCookieRefreshTime);
  EXPECT_TRUE(CryptoIsZero(Bytes(m.macs.mac2, kCookieLen)));
  EXPECT_EQ(checker.Validate(AsBytes(m), ip, 4000, true, t + kCookieRefreshTime),
            CookieMacState::kValidMacButNoCookie);
}

TEST(CookieTest, ReplyForAnotherMessageRefused) {
  NoiseStaticIdentity r;
  r.Set(CryptoGeneratePrivateKey());
  CookieChecker checker;
  checker.Init(r.PublicKey());
  CookieMaker maker(*r.PublicKey());
  const uint8_t ip[4] = {198, 51, 100, 7};
  const auto t = Clock::now();
  MessageHandshakeInitiation m1{}, m2{};
  m1.header.type.set(1);
  m2.header.type.set(1);
  m2.sender_index.set(5);
  maker.AddMacs(AsBytes(m1), t);
  MessageHandshakeCookie reply;
  ASSERT_TRUE(checker.CreateReply(reply, AsBytes(m1), 0, ip, 1, t));
  maker.AddMacs(AsBytes(m2), t);  // a newer message went out meanwhile
  EXPECT_FALSE(maker.ConsumeReply(reply, t));
}

TEST(RateLimiterTest, BurstThenSteadyRatePerSource) {
  RateLimiter rl;
  const auto t = Clock::now();
  const uint8_t a[4] = {10, 0, 0, 1};
  const uint8_t b[4] = {10, 0, 0, 2};
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += rl.Allow(a, t);
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(rl.Allow(b, t)) << "other sources unaffected";
  EXPECT_FALSE(rl.Allow(a, t + 10ms));
  EXPECT_TRUE(rl.Allow(a, t + 50ms));
  // IPv6 sources share a bucket per /64.
  uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8};
  uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6b[15] = 9;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.Allow(v6a, t));
  EXPECT_FALSE(rl.Allow(v6b, t));
  EXPECT_FALSE(rl.Allow(Bytes(a, 3), t));
}

TEST(LoadTrackerTest, StaysUnderLoadForASecondAfterTheQueueWasLong) {
  LoadTracker load;
  const auto t = Clock::now();
  struct Step {
    bool queue_long;
    Clock::duration at;
    bool under_load;
  };
  const Step steps[] = {
      {false, 0ms, false},    // never loaded
      {true, 0ms, true},      // the queue is long
      {false, 10ms, true},    // drained at once, still under load
      {false, 999ms, true},
      {false, 1000ms, false},  // a second after it was long
      {true, 1200ms, true},    // long again: the second counts from here
      {false, 2199ms, true},
      {false, 2200ms, false},
      {false, 5s, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(load.Update(s.queue_long, t + s.at), s.under_load)
        << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

}  // namespace
}  // namespace ketctl::wg
