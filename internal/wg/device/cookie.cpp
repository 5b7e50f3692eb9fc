/*
 * Computes and checks the two MACs at the end of handshake messages, exchanges cookies, and meters
 * handshakes by source address. A sender stamps a message with AddMacs; the receiver runs
 * Validate, and if MAC1 holds but the cookie proof is absent, CreateReply seals a cookie that the
 * sender opens with ConsumeReply and uses for MAC2 in later messages. Both ends hash the same
 * labels with the same public key, so their keys agree without any exchange. Each class guards its
 * state with its own lock, and time comes in as a parameter.
 */
#include "internal/wg/device/cookie.h"

#include <cstring>

namespace ketctl::wg {
namespace {

Bytes Label(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Offsets of the MACs for a handshake message of this size; false for any
// other size.
bool MacOffsets(std::size_t size, std::size_t& mac1, std::size_t& mac2) {
  // Only the length is tested here, not the type field. A true result also guarantees that the
  // callers' first() and subspan() calls stay inside the message.
  if (size == kMessageInitiationSize) {
    mac1 = MessageMac1Offset<MessageHandshakeInitiation>();
    mac2 = MessageMac2Offset<MessageHandshakeInitiation>();
    return true;
  }
  if (size == kMessageResponseSize) {
    mac1 = MessageMac1Offset<MessageHandshakeResponse>();
    mac2 = MessageMac2Offset<MessageHandshakeResponse>();
    return true;
  }
  return false;
}

// An unset birth time counts as stale, and so does an age exactly equal to max_age.
bool CookieFresh(const std::optional<Clock::time_point>& birth, Clock::time_point now,
                 std::chrono::seconds max_age) {
  return birth && now - *birth < max_age;
}

}  // namespace

// --- CookieChecker ------------------------------------------------------------

void CookieChecker::Init(const std::optional<Key>& local_public) {
  base::WriterLock lock(mu_);
  // Without a key the old derived keys stay in place, but ready_ keeps Validate and CreateReply
  // from using them.
  ready_ = local_public.has_value();
  if (!ready_) return;
  CryptoHash(mac1_key_, {Label(kLabelMac1), *local_public});
  CryptoHash(cookie_encryption_key_, {Label(kLabelCookie), *local_public});
}

// The cookie is a MAC of address and port under a secret only this checker holds, so nothing is
// stored per source: Validate recomputes what CreateReply handed out. Replacing the secret
// invalidates every outstanding cookie at once. The caller needs the writer lock because this call
// may replace it.
Mac CookieChecker::MakeCookie(Bytes src_ip, uint16_t src_port, Clock::time_point now) {
  // The secret changes every two minutes, so
  // a cookie stops working soon after its source stops asking.
  if (!CookieFresh(secret_birthdate_, now, kCookieRefreshTime)) {
    CryptoRandom(secret_);
    secret_birthdate_ = now;
  }
  // High byte first: port 4000 (0x0fa0) becomes 0x0f, 0xa0.
  const uint8_t port[2] = {static_cast<uint8_t>(src_port >> 8), static_cast<uint8_t>(src_port)};
  Mac cookie;
  CryptoMac(cookie, secret_, {src_ip, Bytes(port, 2)});
  return cookie;
}

CookieMacState CookieChecker::Validate(Bytes message, Bytes src_ip, uint16_t src_port,
                                       bool check_cookie, Clock::time_point now) {
  std::size_t off1 = 0, off2 = 0;
  if (!MacOffsets(message.size(), off1, off2)) return CookieMacState::kInvalidMac;
  Hash mac1_key;
  {
    base::ReaderLock lock(mu_);
    if (!ready_) return CookieMacState::kInvalidMac;
    // Copying the key lets the MAC be computed outside the lock, so parallel validations do not
    // hold up Init.
    mac1_key = mac1_key_;
  }
  Mac mac;
  CryptoMac(mac, mac1_key, {message.first(off1)});
  if (!CryptoEqual(mac, message.subspan(off1, kCookieLen))) return CookieMacState::kInvalidMac;
  if (!check_cookie) return CookieMacState::kValidMacButNoCookie;

  Mac cookie;
  {
    base::WriterLock lock(mu_);
    cookie = MakeCookie(src_ip, src_port, now);
  }
  // MAC2 is keyed by the cookie itself and covers everything before its own field, MAC1 included.
  CryptoMac(mac, cookie, {message.first(off2)});
  if (!CryptoEqual(mac, message.subspan(off2, kCookieLen))) {
    return CookieMacState::kValidMacButNoCookie;
  }
  return CookieMacState::kValidMacWithCookie;
}

// Expects a message whose MAC1 Validate has already accepted, as it is not checked again here. On
// false, out may be partly filled and must not be sent.
bool CookieChecker::CreateReply(MessageHandshakeCookie& out, Bytes message, uint32_t sender_index,
                                Bytes src_ip, uint16_t src_port, Clock::time_point now) {
  std::size_t off1 = 0, off2 = 0;
  if (!MacOffsets(message.size(), off1, off2)) return false;
  std::memset(&out, 0, sizeof out);
  out.header.type.set(static_cast<uint32_t>(MessageType::kHandshakeCookie));
  out.receiver_index.set(sender_index);
  std::array<uint8_t, kCookieNonceLen> nonce;
  if (!CryptoRandom(nonce)) return false;
  std::memcpy(out.nonce, nonce.data(), nonce.size());

  base::WriterLock lock(mu_);
  if (!ready_) return false;
  Mac cookie = MakeCookie(src_ip, src_port, now);
  // Bound to the MAC1 of the message it answers, so only its real sender
  // can use it.
  return CryptoXAeadSeal(out.encrypted_cookie, cookie_encryption_key_, nonce, cookie,
                         message.subspan(off1, kCookieLen));
}

// --- CookieMaker ----------------------------------------------------------------

CookieMaker::CookieMaker(const Key& remote_public) {
  // Must use the same labels and input order as CookieChecker::Init, or the peer rejects our MAC1
  // and we cannot open its replies.
  CryptoHash(mac1_key_, {Label(kLabelMac1), remote_public});
  CryptoHash(cookie_decryption_key_, {Label(kLabelCookie), remote_public});
}

bool CookieMaker::has_valid_cookie(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  return CookieFresh(cookie_birthdate_, now, kCookieRefreshTime - kCookieSecretLatency);
}

void CookieMaker::AddMacs(std::span<uint8_t> message, Clock::time_point now) {
  std::size_t off1 = 0, off2 = 0;
  if (!MacOffsets(message.size(), off1, off2)) return;
  base::MutexLock lock(mu_);
  Mac mac;
  // MAC1 has to be in the message before MAC2 is computed, since MAC2 covers it.
  CryptoMac(mac, mac1_key_, {Bytes(message.first(off1))});
  std::memcpy(message.data() + off1, mac.data(), kCookieLen);
  // Overwrites the previous value, so a late reply to an earlier message no longer opens.
  last_mac1_sent_ = mac;
  have_sent_mac1_ = true;

  if (CookieFresh(cookie_birthdate_, now, kCookieRefreshTime - kCookieSecretLatency)) {
    CryptoMac(mac, cookie_, {Bytes(message.first(off2))});
  } else {
    // mac still holds MAC1 at this point, so it is cleared to send an all-zero MAC2.
    mac.fill(0);
  }
  std::memcpy(message.data() + off2, mac.data(), kCookieLen);
}

bool CookieMaker::ConsumeReply(const MessageHandshakeCookie& msg, Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (!have_sent_mac1_) return false;
  std::array<uint8_t, kCookieNonceLen> nonce;
  std::memcpy(nonce.data(), msg.nonce, nonce.size());
  Mac cookie;
  // Opens into a local, so a forged reply leaves the current cookie alone and the genuine one can
  // still be accepted afterwards.
  if (!CryptoXAeadOpen(cookie, cookie_decryption_key_, nonce, msg.encrypted_cookie,
                       last_mac1_sent_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_birthdate_ = now;
  have_sent_mac1_ = false;  // one reply per message
  return true;
}

// --- RateLimiter ------------------------------------------------------------------

namespace {
constexpr int64_t kPacketsPerSecond = 20;
constexpr int64_t kPacketsBurstable = 5;
// Tokens are nanoseconds of elapsed time: one handshake costs 50,000,000 and a full bucket holds
// 250,000,000.
constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;  // in ns of tokens
constexpr int64_t kTokenMax = kPacketCost * kPacketsBurstable;
constexpr std::size_t kMaxBuckets = 8192;
}  // namespace

bool RateLimiter::Allow(Bytes src_ip, Clock::time_point now) {
  // v4 by whole address, v6 by its /64 (one host usually owns a /64).
  uint64_t key = 0;
  if (src_ip.size() == 4) {
    for (int i = 0; i < 4; ++i) key = key << 8 | src_ip[i];
  } else if (src_ip.size() == 16) {
    for (int i = 0; i < 8; ++i) key = key << 8 | src_ip[i];
  } else {
    return false;
  }
  auto& buckets = src_ip.size() == 4 ? buckets4_ : buckets6_;
  base::MutexLock lock(mu_);
  // At most once a second, drops buckets idle for a second. They would have refilled completely in
  // 250 ms, so forgetting them gives a source nothing extra.
  if (now - last_sweep_ >= std::chrono::seconds(1)) {
    for (auto* m : {&buckets4_, &buckets6_}) {
      for (auto it = m->begin(); it != m->end();) {
        it = now - it->second.last >= std::chrono::seconds(1) ? m->erase(it) : std::next(it);
      }
    }
    last_sweep_ = now;
  }
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    // The cap spans both maps. At the cap new sources are refused until a sweep frees room, while
    // known ones carry on.
    if (buckets4_.size() + buckets6_.size() >= kMaxBuckets) return false;
    buckets.emplace(key, Bucket{kTokenMax - kPacketCost, now});
    return true;
  }
  Bucket& b = it->second;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  // A caller's now may be earlier than last when threads race for the lock, so negative time adds
  // nothing. Example: an empty bucket asked after 10 ms holds 10,000,000 and refuses; asked again
  // 40 ms later it reaches 50,000,000 and allows one.
  b.tokens = std::min(kTokenMax, b.tokens + std::max<int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

}  // namespace ketctl::wg
