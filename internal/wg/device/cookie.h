// MAC1/MAC2 and cookie replies: the DoS defence of the handshake.
//
// CookieChecker (one per device) verifies the MACs of received handshake
// messages and, when the device is under load, answers a message without a
// valid MAC2 by a cookie reply instead of doing any Diffie-Hellman work.
// CookieMaker (one per peer) adds the MACs to the handshake messages we send
// and keeps the cookie the peer last gave us. RateLimiter bounds the
// handshakes accepted per source address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "internal/base/mutex.h"
#include "internal/wg/device/crypto.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/messages.h"

namespace ketctl::wg {

enum class CookieMacState {
  kInvalidMac,              // MAC1 wrong: drop silently
  kValidMacButNoCookie,     // MAC1 right, MAC2 missing or wrong
  kValidMacWithCookie,      // both right
};

class CookieChecker {
 public:
  // Derives the MAC1 and cookie keys from our public key; call again when
  // the device's key changes. Until then every message is kInvalidMac.
  void Init(const std::optional<Key>& local_public);

  // Checks a whole handshake message (initiation or response bytes). MAC2 is
  // only looked at when check_cookie is set (the device is under load); it
  // must match the cookie of the source address and port.
  CookieMacState Validate(Bytes message, Bytes src_ip, uint16_t src_port, bool check_cookie,
                          Clock::time_point now);

  // Builds the cookie reply to message (an initiation or response we
  // refuse for now), addressed to sender_index, for the source.
  bool CreateReply(MessageHandshakeCookie& out, Bytes message, uint32_t sender_index,
                   Bytes src_ip, uint16_t src_port, Clock::time_point now);

 private:
  Mac MakeCookie(Bytes src_ip, uint16_t src_port, Clock::time_point now) REQUIRES(mu_);

  base::SharedMutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  Hash mac1_key_ GUARDED_BY(mu_){};
  Key cookie_encryption_key_ GUARDED_BY(mu_){};
  Key secret_ GUARDED_BY(mu_){};
  std::optional<Clock::time_point> secret_birthdate_ GUARDED_BY(mu_);
};

class CookieMaker {
 public:
  // Keys for messages to the peer with this public key.
  explicit CookieMaker(const Key& remote_public);

  // Sets MAC1, and MAC2 when we hold a cookie younger than
  // COOKIE_REFRESH_TIME - latency (else zeros), on a whole initiation or
  // response message. Remembers MAC1 for a cookie reply to this message.
  void AddMacs(std::span<uint8_t> message, Clock::time_point now);

  // Accepts a cookie reply to the message we last sent with MACs; a second
  // reply to the same message is refused.
  bool ConsumeReply(const MessageHandshakeCookie& msg, Clock::time_point now);

  bool has_valid_cookie(Clock::time_point now) const;

 private:
  mutable base::Mutex mu_;
  Hash mac1_key_ GUARDED_BY(mu_){};
  Key cookie_decryption_key_ GUARDED_BY(mu_){};
  Mac cookie_ GUARDED_BY(mu_){};
  std::optional<Clock::time_point> cookie_birthdate_ GUARDED_BY(mu_);
  Mac last_mac1_sent_ GUARDED_BY(mu_){};
  bool have_sent_mac1_ GUARDED_BY(mu_) = false;
};

// Whether handshakes must first prove their source with a cookie. Load
// comes in bursts: once the queue was long, the device stays under load for
// kUnderLoadAfterTime, so a flood that the worker drains quickly still meets
// cookies instead of each lull between its waves reopening the door.
// Used by the one handshake thread only.
class LoadTracker {
 public:
  bool Update(bool queue_long, Clock::time_point now) {
    if (queue_long) {
      until_ = now + kUnderLoadAfterTime;
      return true;
    }
    return now < until_;
  }

 private:
  Clock::time_point until_{};
};

// A token bucket per source (the whole IPv4 address, the /64 of an IPv6
// one): 20 handshakes a second with a burst of 5. Idle buckets are
// forgotten after a second.
class RateLimiter {
 public:
  bool Allow(Bytes src_ip, Clock::time_point now);

 private:
  struct Bucket {
    int64_t tokens;
    Clock::time_point last;
  };
  base::Mutex mu_;
  std::unordered_map<uint64_t, Bucket> buckets4_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Bucket> buckets6_ GUARDED_BY(mu_);
  Clock::time_point last_sweep_ GUARDED_BY(mu_){};
};

}  // namespace ketctl::wg
