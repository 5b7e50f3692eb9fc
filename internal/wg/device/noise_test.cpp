// Two in-process ends of a tunnel: handshakes in both roles through the wire
// structs, then data both ways on the resulting keypairs, and the ways a
// handshake or data message must be refused.
#include "internal/wg/device/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "internal/wg/device/cookie.h"
#include "internal/wg/device/keypair.h"

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;

// The span aliases the struct itself, so AddMacs writes its MACs straight into the message and the
// tests flip bits in place.
template <typename M>
std::span<uint8_t> AsBytes(M& m) {
  return {reinterpret_cast<uint8_t*>(&m), sizeof m};
}

// One side: its identity and wall clock, index table, cookie checker, and
// its view of the other side (handshake, cookie maker, keypairs).
struct End {
  int tag = 0;  // its address stands in for the device's Peer
  // The time of day its initiations are stamped with; a test moves it on.
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  // The lambda captures this and reads wall at each call, so moving wall changes the next
  // initiation's stamp. It also ties the identity to this End's address, so an End must stay where
  // it was built.
  NoiseStaticIdentity identity{[this] { return wall; }};
  IndexTable table;
  CookieChecker checker;
  // Declared after identity and table, which it goes on using, so it is destroyed before them.
  std::unique_ptr<NoiseHandshake> hs;
  std::unique_ptr<CookieMaker> maker;
  Keypairs keypairs;
  Key pub{};

  // Only an opaque token to compare; there is an int behind it, so it must never be dereferenced.
  Peer* peer() { return reinterpret_cast<Peer*>(&tag); }

  void Init(const Key& priv) {
    identity.Set(priv);
    pub = *identity.PublicKey();
    checker.Init(pub);
  }
  // Reads other.pub, so the other end must have run Init first. A second call replaces the
  // handshake, which is how a test brings in a preshared key.
  void Meet(const End& other, const Key& psk = {}) {
    hs = std::make_unique<NoiseHandshake>(identity, table, peer(), other.pub, psk);
    maker = std::make_unique<CookieMaker>(other.pub);
  }
  // Plays the device's peer map with a single entry: a static key other than the met one gives
  // nullptr, as for a stranger.
  auto Lookup() {
    return [this](const Key& k) -> NoiseHandshake* {
      return hs && hs->remote_static() == k ? hs.get() : nullptr;
    };
  }
};

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both Init calls come before either Meet, since each Meet needs the other side's public key.
    a.Init(CryptoGeneratePrivateKey());
    b.Init(CryptoGeneratePrivateKey());
    a.Meet(b);
    b.Meet(a);
  }

  // from initiates, to answers; both end with keypairs inserted.
  void Handshake(End& from, End& to, Clock::time_point t) {
    MessageHandshakeInitiation init;
    ASSERT_TRUE(from.hs->CreateInitiation(init));
    // MACs go on last because they cover the finished message bytes before them. The maker is
    // keyed with the receiver's public key, matching what the receiver's checker was given in
    // Init.
    from.maker->AddMacs(AsBytes(init), t);
    ASSERT_NE(to.checker.Validate(AsBytes(init), src_ip, 51820, false, t), CookieMacState::kInvalidMac);
    NoiseHandshake* got = NoiseConsumeInitiation(init, to.identity, to.Lookup(), t);
    ASSERT_EQ(got, to.hs.get());
    EXPECT_EQ(got->peer(), to.peer());

    MessageHandshakeResponse resp;
    ASSERT_TRUE(to.hs->CreateResponse(resp));
    EXPECT_EQ(resp.receiver_index.get(), init.sender_index.get());
    to.maker->AddMacs(AsBytes(resp), t);
    // The responder can derive its session as soon as its response is written; the initiator has
    // to consume that response first.
    auto kp_to = to.hs->BeginSession(t);
    ASSERT_TRUE(kp_to);
    EXPECT_FALSE(kp_to->i_am_the_initiator);

    ASSERT_NE(from.checker.Validate(AsBytes(resp), src_ip, 51820, false, t), CookieMacState::kInvalidMac);
    ASSERT_EQ(NoiseConsumeResponse(resp, from.identity, from.table, t), from.hs.get());
    auto kp_from = from.hs->BeginSession(t);
    ASSERT_TRUE(kp_from);
    EXPECT_TRUE(kp_from->i_am_the_initiator);

    // The keys must cross over: what one end seals with, the other opens with. The third check
    // catches both directions sharing one key, which the first two would let through.
    EXPECT_EQ(kp_from->sending_key, kp_to->receiving_key);
    EXPECT_EQ(kp_from->receiving_key, kp_to->sending_key);
    EXPECT_NE(kp_from->sending_key, kp_from->receiving_key);
    // A sender puts its remote_index in the data header and the receiver looks it up in its own
    // table, so each must equal the other's local index.
    EXPECT_EQ(kp_from->remote_index, kp_to->local_index);
    EXPECT_EQ(kp_to->remote_index, kp_from->local_index);
    EXPECT_EQ(from.hs->state(), NoiseHandshakeState::kZeroed);
    EXPECT_EQ(to.hs->state(), NoiseHandshakeState::kZeroed);
    // The initiator's keypair becomes current at once, while the responder's waits in next until
    // data arrives on it.
    from.keypairs.Insert(kp_from);
    to.keypairs.Insert(kp_to);
  }

  // Seals packet on from's current keypair; returns the datagram.
  std::vector<uint8_t> Seal(End& from, std::span<const uint8_t> packet, Clock::time_point t) {
    auto kp = from.keypairs.Current();
    // EXPECT and an early return, because ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(kp);
    if (!kp) return {};
    auto nonce = KeypairNextNonce(*kp, t);
    EXPECT_TRUE(nonce);
    // Header, padded packet and tag: 21 bytes pad to 32, so the datagram is 16 + 32 + 16 = 64
    // bytes.
    std::vector<uint8_t> out(MessageDataLength(packet.size(), 1420));
    const std::size_t n = KeypairSeal(*kp, *nonce, packet, 1420, out);
    EXPECT_EQ(n, out.size());
    return out;
  }

  // The receive path: index lookup, decryption, replay check, promotion.
  std::optional<std::vector<uint8_t>> Receive(End& to, std::span<const uint8_t> msg,
                                              Clock::time_point t) {
    if (MessageDetermineType(msg.data(), msg.size()) != MessageType::kData) return std::nullopt;
    MessageData hdr;
    // Copied out rather than cast, since the datagram buffer promises no alignment for the struct.
    std::memcpy(&hdr, msg.data(), sizeof hdr);
    auto found = to.table.LookupKeypair(hdr.key_idx.get());
    if (!found) return std::nullopt;
    EXPECT_EQ(found->second, to.peer());
    std::vector<uint8_t> plain(msg.size());
    uint64_t counter = 0;
    auto n = KeypairOpen(*found->first, msg, plain, &counter, t);
    // The counter is checked only after decryption has authenticated it; otherwise a forged packet
    // could mark a counter as used and block the genuine one.
    if (!n || !KeypairValidateCounter(*found->first, counter)) return std::nullopt;
    // Promotion from next to current waits for both checks, as only a genuine, fresh message
    // proves that the initiator holds the keys.
    to.keypairs.ReceivedWith(found->first);
    // The length in the inner IP header tells packet from padding: a 21-byte packet arrives as 32
    // bytes and is cut back to 21. An empty plaintext is a keepalive and gives length 0.
    auto len = KeypairInnerPacketLength(std::span<const uint8_t>(plain.data(), *n));
    if (!len) return std::nullopt;
    plain.resize(*len);
    return plain;
  }

  static std::vector<uint8_t> Ipv4Packet(std::size_t payload, uint8_t fill) {
    std::vector<uint8_t> p(20 + payload, fill);
    // Version 4 with a 20-byte header. The total length follows, big-endian, because Receive
    // strips padding by it: 1000 bytes of payload make 1020, stored as 0x03 0xfc.
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
  }

  End a, b;
  const std::array<uint8_t, 4> src_ip{192, 0, 2, 1};
  // One base for every handshake and data time; tests add to it instead of sleeping.
  const Clock::time_point t0 = Clock::now();
};

TEST_F(NoiseTest, HandshakeAndDataBothWaysInBothRoles) {
  for (bool a_initiates : {true, false}) {
    SCOPED_TRACE(a_initiates ? "a initiates" : "b initiates");
    End& i = a_initiates ? a : b;
    End& r = a_initiates ? b : a;
    const auto t = t0 + (a_initiates ? 0s : 1s);
    Handshake(i, r, t);

    // The responder may not send before the initiator's first message
    // confirms the session.
    EXPECT_EQ(r.keypairs.Current() != nullptr, !a_initiates);
    const auto ping = Ipv4Packet(64, 0xab);
    auto got = Receive(r, Seal(i, ping, t), t);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ping);
    ASSERT_TRUE(r.keypairs.Current());
    // Promotion moved the keypair out of next, leaving that slot empty.
    EXPECT_FALSE(r.keypairs.Next());

    const auto pong = Ipv4Packet(1000, 0xcd);
    got = Receive(i, Seal(r, pong, t), t);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pong);

    // Keepalive: empty payload, 32-byte message.
    auto ka = Seal(i, {}, t);
    EXPECT_EQ(ka.size(), kMessageDataMinSize);
    got = Receive(r, ka, t);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(NoiseTest, PaddingToSixteenWithinMtu) {
  Handshake(a, b, t0);
  // 21 pads to 32 and 32 stays. 1419 would round to 1424, over the MTU, so it stops at 1420.
  for (std::size_t len : {std::size_t{21}, std::size_t{32}, std::size_t{1419}, std::size_t{1420}}) {
    auto msg = Seal(a, Ipv4Packet(len - 20, 1), t0);
    EXPECT_EQ(msg.size(), kMessageDataHeaderSize + MessagePaddedLength(len, 1420) + kAuthTagLen);
    auto got = Receive(b, msg, t0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), len);
  }
  EXPECT_EQ(MessagePaddedLength(21, 1420), 32u);
  EXPECT_EQ(MessagePaddedLength(1419, 1420), 1420u);
  // A length already above the MTU is not cut to it, just rounded up: 94 * 16 = 1504.
  EXPECT_EQ(MessagePaddedLength(1500, 1420), 1504u);
}

TEST_F(NoiseTest, ReplayedTruncatedAndForgedDataDropped) {
  Handshake(a, b, t0);
  const auto p = Ipv4Packet(40, 7);
  const auto msg = Seal(a, p, t0);
  ASSERT_TRUE(Receive(b, msg, t0));
  EXPECT_FALSE(Receive(b, msg, t0)) << "replay";

  auto m2 = Seal(a, p, t0);
  EXPECT_FALSE(Receive(b, std::span<const uint8_t>(m2).first(m2.size() - 1), t0)) << "truncated";
  // One byte short of a header plus a tag, so it cannot be a data message at all.
  EXPECT_FALSE(Receive(b, std::span<const uint8_t>(m2).first(kMessageDataMinSize - 1), t0));
  auto forged = m2;
  forged[kMessageDataHeaderSize + 3] ^= 0x10;
  EXPECT_FALSE(Receive(b, forged, t0)) << "forged body";
  forged = m2;
  // The counter is also the AEAD nonce, so changing it makes the tag fail.
  forged[8] ^= 1;  // counter
  EXPECT_FALSE(Receive(b, forged, t0)) << "forged counter";
  forged = m2;
  // The lookup misses, because b's table holds just the one keypair's index.
  forged[4] ^= 1;  // receiver index
  EXPECT_FALSE(Receive(b, forged, t0)) << "unknown index";
  // The genuine message still goes through after the forgeries.
  EXPECT_TRUE(Receive(b, m2, t0));
}

TEST_F(NoiseTest, ReorderedDataWithinWindowAcceptedBeyondRefused) {
  Handshake(a, b, t0);
  const auto p = Ipv4Packet(0, 0);
  std::vector<std::vector<uint8_t>> msgs;
  // All are sealed up front so that delivery order is free. There must be more than
  // kCounterWindowSize + 1 of them for the indices below to exist.
  for (int i = 0; i < 8200; ++i) msgs.push_back(Seal(a, p, t0));
  // Newest first, then older ones: within the window each once, too old never.
  ASSERT_TRUE(Receive(b, msgs[8199], t0));
  EXPECT_TRUE(Receive(b, msgs[8199 - 100], t0));
  // The edge is inclusive: a distance of exactly kCounterWindowSize passes, one more is refused.
  EXPECT_TRUE(Receive(b, msgs[8199 - kCounterWindowSize], t0));
  EXPECT_FALSE(Receive(b, msgs[8199 - kCounterWindowSize - 1], t0));
  EXPECT_FALSE(Receive(b, msgs[0], t0));
  EXPECT_FALSE(Receive(b, msgs[8199 - 100], t0)) << "replay of a reordered one";
}

TEST_F(NoiseTest, KeypairLifetimeAndCounterLimits) {
  Handshake(a, b, t0);
  auto kp = a.keypairs.Current();
  ASSERT_TRUE(kp);
  EXPECT_FALSE(KeypairShouldRekeyOnSend(*kp, t0));
  EXPECT_TRUE(KeypairShouldRekeyOnSend(*kp, t0 + kRekeyAfterTime));
  EXPECT_FALSE(KeypairShouldRekeyOnReceive(*kp, t0 + kRekeyAfterTime));
  // The receive threshold comes later than the send one: with WireGuard's constants, 180 - 10 - 5
  // = 165 seconds against 120.
  EXPECT_TRUE(KeypairShouldRekeyOnReceive(*kp, t0 + kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout));

  // The responder's keypair never asks for a rekey by age.
  auto rkp = b.keypairs.Next();
  ASSERT_TRUE(rkp);
  EXPECT_FALSE(KeypairShouldRekeyOnSend(*rkp, t0 + kRekeyAfterTime));

  // Counters are set directly, since the limits are far too high to reach by sending.
  kp->sending_counter = kRekeyAfterMessages + 1;
  EXPECT_TRUE(KeypairShouldRekeyOnSend(*kp, t0));
  kp->sending_counter = kRejectAfterMessages - 1;
  // The last nonce handed out is one below the limit; the next call fails and clears
  // sending_valid.
  EXPECT_EQ(KeypairNextNonce(*kp, t0), kRejectAfterMessages - 1);
  EXPECT_FALSE(KeypairNextNonce(*kp, t0));
  EXPECT_FALSE(KeypairNextNonce(*kp, t0)) << "stays exhausted";
  EXPECT_FALSE(kp->sending_valid);

  // Past REJECT_AFTER_TIME nothing is sent or received on it.
  auto rkp2 = b.keypairs.Next();
  EXPECT_FALSE(KeypairNextNonce(*rkp2, t0 + kRejectAfterTime));
  auto msg = std::vector<uint8_t>(kMessageDataMinSize);
  uint8_t plain[1];
  EXPECT_FALSE(KeypairOpen(*rkp2, msg, std::span<uint8_t>(plain, 0), nullptr, t0 + kRejectAfterTime));

  // A counter at REJECT_AFTER_MESSAGES is never accepted.
  EXPECT_FALSE(KeypairValidateCounter(*rkp2, kRejectAfterMessages));
  // Passing after the refusal above shows that a refused counter does not move the window.
  EXPECT_TRUE(KeypairValidateCounter(*rkp2, kRejectAfterMessages - 1));
}

TEST_F(NoiseTest, IndexMovesToKeypairAndGoesWithIt) {
  MessageHandshakeInitiation init;
  ASSERT_TRUE(a.hs->CreateInitiation(init));
  const uint32_t idx = init.sender_index.get();
  ASSERT_TRUE(a.table.LookupHandshake(idx));
  // An unanswered initiation holds an index in the table; Clear has to give it back.
  a.hs->Clear();
  EXPECT_FALSE(a.table.LookupHandshake(idx));
  EXPECT_EQ(a.table.size(), 0u);

  Handshake(a, b, t0);
  auto kp = a.keypairs.Current();
  EXPECT_TRUE(a.table.LookupKeypair(kp->local_index));
  // The same number now resolves to the keypair alone: it changed hands and was not allocated
  // twice.
  EXPECT_FALSE(a.table.LookupHandshake(kp->local_index));
  const uint32_t local = kp->local_index;
  // Drops the test's own reference, so that nothing here keeps the keypair alive past Clear.
  kp.reset();
  a.keypairs.Clear();
  EXPECT_FALSE(a.table.LookupKeypair(local));
  EXPECT_EQ(a.table.size(), 0u);
}

TEST_F(NoiseTest, KeypairSlotsRotate) {
  Handshake(a, b, t0);
  auto first = a.keypairs.Current();
  a.wall += 1s;  // a newer initiation timestamp
  Handshake(a, b, t0 + 1s);
  EXPECT_EQ(a.keypairs.Previous(), first);
  EXPECT_NE(a.keypairs.Current(), first);
  // b answered twice without data in between: only the newest waits in next.
  EXPECT_FALSE(b.keypairs.Current());
  auto next = b.keypairs.Next();
  ASSERT_TRUE(next);
  // Ties b's waiting keypair to the second handshake, not the first.
  EXPECT_EQ(next->remote_index, a.keypairs.Current()->local_index);
  ASSERT_TRUE(Receive(b, Seal(a, Ipv4Packet(0, 0), t0 + 1s), t0 + 1s));
  EXPECT_EQ(b.keypairs.Current(), next);
  // A message on the older keypair of a still reaches b? Its keypair was
  // replaced in next before confirmation, so it is gone.
  EXPECT_FALSE(b.table.LookupKeypair(first->remote_index));
}

TEST_F(NoiseTest, ReplayedOrOlderInitiationRefused) {
  MessageHandshakeInitiation first, second;
  ASSERT_TRUE(a.hs->CreateInitiation(first));
  a.wall += 1s;
  ASSERT_TRUE(a.hs->CreateInitiation(second));

  // The later message is consumed first, so the earlier one arrives with an older timestamp. The
  // calls are a second apart to keep the flood limit from being the cause of a refusal.
  ASSERT_TRUE(NoiseConsumeInitiation(second, b.identity, b.Lookup(), t0));
  EXPECT_FALSE(NoiseConsumeInitiation(second, b.identity, b.Lookup(), t0 + 1s)) << "replay";
  EXPECT_FALSE(NoiseConsumeInitiation(first, b.identity, b.Lookup(), t0 + 2s)) << "older";
}

// Timestamps are cut to steps of 2^24 ns (about 17 ms): within one step two
// initiations carry the same one and the second is a replay; the next step
// is news.
TEST_F(NoiseTest, TimestampResolution) {
  a.wall = std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)};
  MessageHandshakeInitiation first, same_step, next_step;
  ASSERT_TRUE(a.hs->CreateInitiation(first));
  // The start has no nanoseconds, so it sits on a step boundary: 16,777,215 ns more is still the
  // same step, and one further begins the next.
  a.wall += std::chrono::nanoseconds((1 << 24) - 1);
  ASSERT_TRUE(a.hs->CreateInitiation(same_step));
  a.wall += 1ns;
  ASSERT_TRUE(a.hs->CreateInitiation(next_step));
  ASSERT_TRUE(NoiseConsumeInitiation(first, b.identity, b.Lookup(), t0));
  EXPECT_FALSE(NoiseConsumeInitiation(same_step, b.identity, b.Lookup(), t0 + 1s));
  EXPECT_TRUE(NoiseConsumeInitiation(next_step, b.identity, b.Lookup(), t0 + 2s));
}

// TAI64N: 2^62 + 10 + the Unix seconds, big-endian, then the nanoseconds
// rounded down to 2^24.
TEST(NoiseTai64n, Encoding) {
  using std::chrono::system_clock;
  const std::array<uint8_t, kTimestampLen> epoch = {0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
  EXPECT_EQ(NoiseTai64n(system_clock::time_point{}), epoch);
  const auto t = system_clock::time_point{std::chrono::seconds(0x12345678)} +
                 std::chrono::nanoseconds(999'999'999);
  // 0x12345678 + 10 = 0x12345682, and 999,999,999 is 0x3b9ac9ff, whose low 24 bits are cleared to
  // leave 0x3b000000.
  const std::array<uint8_t, kTimestampLen> want = {0x40, 0,    0,    0,    0x12, 0x34,
                                                   0x56, 0x82, 0x3b, 0x00, 0x00, 0x00};
  EXPECT_EQ(NoiseTai64n(t), want);
}

TEST_F(NoiseTest, InitiationFloodLimited) {
  MessageHandshakeInitiation m1, m2, m3;
  ASSERT_TRUE(a.hs->CreateInitiation(m1));
  a.wall += 1s;
  ASSERT_TRUE(a.hs->CreateInitiation(m2));
  a.wall += 1s;
  ASSERT_TRUE(a.hs->CreateInitiation(m3));
  ASSERT_TRUE(NoiseConsumeInitiation(m1, b.identity, b.Lookup(), t0));
  // Its timestamp is newer than m1's, so only the arrival 5 ms later can refuse it. m3 then passes
  // at exactly the interval after m1, so a refused initiation does not restart the wait.
  EXPECT_FALSE(NoiseConsumeInitiation(m2, b.identity, b.Lookup(), t0 + 5ms));
  EXPECT_TRUE(NoiseConsumeInitiation(m3, b.identity, b.Lookup(), t0 + kHandshakeInitiationRate));
}

TEST_F(NoiseTest, UnknownOrForgedInitiationRefused) {
  MessageHandshakeInitiation init;
  ASSERT_TRUE(a.hs->CreateInitiation(init));
  auto nobody = [](const Key&) -> NoiseHandshake* { return nullptr; };
  EXPECT_FALSE(NoiseConsumeInitiation(init, b.identity, nobody, t0));

  // Offset 8 is in the ephemeral key, 40 in the encrypted static key, 100 and 115 are the first
  // and last bytes of the timestamp's tag. No MACs were added, so the handshake's own cryptography
  // has to refuse.
  for (std::size_t off : {std::size_t{8}, std::size_t{40}, std::size_t{100}, std::size_t{115}}) {
    auto forged = init;
    AsBytes(forged)[off] ^= 1;
    EXPECT_FALSE(NoiseConsumeInitiation(forged, b.identity, b.Lookup(), t0)) << off;
  }
  // Addressed to someone else.
  End c;
  c.Init(CryptoGeneratePrivateKey());
  c.Meet(a);
  // c knows a, so its lookup would succeed; it fails because the message was made for b's public
  // key.
  EXPECT_FALSE(NoiseConsumeInitiation(init, c.identity, c.Lookup(), t0));
  // Accepted at the same t0, so the refused copies advanced neither b's last timestamp nor its
  // flood limit.
  EXPECT_TRUE(NoiseConsumeInitiation(init, b.identity, b.Lookup(), t0));
}

TEST_F(NoiseTest, ForgedResponseLeavesHandshakeWaiting) {
  MessageHandshakeInitiation init;
  ASSERT_TRUE(a.hs->CreateInitiation(init));
  ASSERT_TRUE(NoiseConsumeInitiation(init, b.identity, b.Lookup(), t0));
  MessageHandshakeResponse resp;
  ASSERT_TRUE(b.hs->CreateResponse(resp));

  // (The sender index is outside the Noise transcript; MAC1 covers it.)
  for (std::size_t off : {std::size_t{8}, std::size_t{20}, std::size_t{50}}) {
    auto forged = resp;
    AsBytes(forged)[off] ^= 1;
    EXPECT_FALSE(NoiseConsumeResponse(forged, a.identity, a.table, t0)) << off;
    EXPECT_EQ(a.hs->state(), NoiseHandshakeState::kCreatedInitiation);
  }
  EXPECT_TRUE(NoiseConsumeResponse(resp, a.identity, a.table, t0));
  // The first success moved the handshake out of kCreatedInitiation, so the same response no
  // longer fits.
  EXPECT_FALSE(NoiseConsumeResponse(resp, a.identity, a.table, t0)) << "only once";
}

TEST_F(NoiseTest, PresharedKeyMustMatch) {
  Key psk_a{}, psk_b{};
  psk_a[0] = 1;
  psk_b[0] = 2;
  a.Meet(b, psk_a);
  b.Meet(a, psk_b);
  MessageHandshakeInitiation init;
  ASSERT_TRUE(a.hs->CreateInitiation(init));
  // Passes despite the mismatch, because the preshared key enters only with the response.
  ASSERT_TRUE(NoiseConsumeInitiation(init, b.identity, b.Lookup(), t0));
  MessageHandshakeResponse resp;
  ASSERT_TRUE(b.hs->CreateResponse(resp));
  EXPECT_FALSE(NoiseConsumeResponse(resp, a.identity, a.table, t0));

  b.hs->SetPresharedKey(psk_a);
  // b has already consumed one initiation, so the next needs a newer timestamp and a later
  // arrival.
  a.wall += 1s;
  Handshake(a, b, t0 + 1s);
}

TEST_F(NoiseTest, NoIdentityNoHandshake) {
  End c;
  c.Meet(a);  // c has no private key
  MessageHandshakeInitiation init;
  EXPECT_FALSE(c.hs->CreateInitiation(init));
  // Setting the key later needs Precompute to make the handshake usable.
  c.Init(CryptoGeneratePrivateKey());
  // Meet ran before there was a private key, so what the handshake derives from it must be
  // computed now.
  c.hs->Precompute();
  EXPECT_TRUE(c.hs->CreateInitiation(init));
}

}  // namespace
}  // namespace ketctl::wg
