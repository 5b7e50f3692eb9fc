/*
 * Carries a session's data path from nonce to wire and back, and moves sessions between a peer's
 * slots. To send, a caller reserves a nonce with KeypairNextNonce and passes it to KeypairSeal. To
 * receive, KeypairOpen authenticates first, and only then may KeypairValidateCounter record the
 * counter and ReceivedWith confirm a pending session. The validity flags and the birthdate gate
 * both directions, while Keypairs guards its slots with one mutex and lets displaced keypairs go
 * after unlocking.
 */
#include "internal/wg/device/keypair.h"

#include <cstring>

#include "internal/wg/device/noise.h"

namespace ketctl::wg {

Keypair::~Keypair() {
  CryptoZero(sending_key);
  CryptoZero(receiving_key);
  if (index_table != nullptr) index_table->Remove(local_index);
}

std::optional<uint64_t> KeypairNextNonce(Keypair& kp, Clock::time_point now) {
  if (!kp.sending_valid.load(std::memory_order_acquire)) return std::nullopt;
  if (now - kp.birthdate >= kRejectAfterTime) return std::nullopt;
  // Concurrent workers each get a distinct value from fetch_add, which is all that is needed here,
  // so relaxed order suffices. Several may pass the checks above near the limit; the test below
  // refuses each value at or past it.
  const uint64_t nonce = kp.sending_counter.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) {
    // Never wrap: the counter stays past the limit and the keypair is done.
    kp.sending_counter.store(kRejectAfterMessages, std::memory_order_relaxed);
    kp.sending_valid.store(false, std::memory_order_release);
    return std::nullopt;
  }
  return nonce;
}

std::size_t KeypairSeal(const Keypair& kp, uint64_t nonce, Bytes packet, std::size_t mtu,
                        std::span<uint8_t> out) {
  // With mtu 0, a 20-byte packet pads to 32 bytes, and the 32 bytes of header and tag make a
  // 64-byte message.
  const std::size_t padded = MessagePaddedLength(packet.size(), mtu);
  const std::size_t total = kMessageDataHeaderSize + padded + kAuthTagLen;
  if (out.size() < total) return 0;
  uint8_t* body = out.data() + kMessageDataHeaderSize;
  // The packet may already sit at its place in out (the sender reserved the
  // header room); memmove handles both cases.
  if (!packet.empty() && packet.data() != body) std::memmove(body, packet.data(), packet.size());
  // The padding is encrypted and sent, so it must be zeroed: out may hold old data.
  std::memset(body + packet.size(), 0, padded - packet.size());

  MessageData hdr{};
  hdr.header.type.set(static_cast<uint32_t>(MessageType::kData));
  hdr.key_idx.set(kp.remote_index);
  // The receiver takes the nonce from this field, so it must equal the one sealed with below.
  hdr.counter.set(nonce);
  std::memcpy(out.data(), &hdr, sizeof hdr);
  // Encrypts in place; the output span is longer than the input by the tag.
  if (!CryptoAeadSeal(std::span<uint8_t>(body, padded + kAuthTagLen), kp.sending_key, nonce,
                      Bytes(body, padded), {})) {
    return 0;
  }
  return total;
}

std::optional<std::size_t> KeypairOpen(const Keypair& kp, Bytes message, std::span<uint8_t> out,
                                       uint64_t* counter, Clock::time_point now) {
  if (message.size() < kMessageDataMinSize) return std::nullopt;
  if (!kp.receiving_valid.load(std::memory_order_acquire)) return std::nullopt;
  if (now - kp.birthdate >= kRejectAfterTime) return std::nullopt;
  MessageData hdr;
  std::memcpy(&hdr, message.data(), sizeof hdr);
  const uint64_t c = hdr.counter.get();
  const Bytes sealed = message.subspan(kMessageDataHeaderSize);
  // The minimum size check above keeps this from wrapping; a keepalive gives 0.
  const std::size_t n = sealed.size() - kAuthTagLen;
  if (out.size() < n) return std::nullopt;
  if (!CryptoAeadOpen(out.first(n), kp.receiving_key, c, sealed, {})) return std::nullopt;
  // Written only after authentication, so a forged counter never reaches the caller.
  if (counter != nullptr) *counter = c;
  return n;
}

bool KeypairValidateCounter(Keypair& kp, uint64_t counter) {
  // Checking and recording under one lock keeps two threads from both accepting the same counter.
  base::MutexLock lock(kp.receiving_mu);
  return kp.receiving_counter.Validate(counter);
}

bool KeypairShouldRekeyOnSend(const Keypair& kp, Clock::time_point now) {
  if (!kp.sending_valid.load(std::memory_order_acquire)) return false;
  // The message count applies to both ends, but age only to the initiator, so the two sides don't
  // both start a handshake when the time comes.
  return kp.sending_counter.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
         (kp.i_am_the_initiator && now - kp.birthdate >= kRekeyAfterTime);
}

bool KeypairShouldRekeyOnReceive(const Keypair& kp, Clock::time_point now) {
  if (!kp.sending_valid.load(std::memory_order_acquire) || !kp.i_am_the_initiator) return false;
  return now - kp.birthdate >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
}

std::optional<std::size_t> KeypairInnerPacketLength(Bytes p) {
  if (p.empty()) return 0;
  std::size_t len = 0;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return std::nullopt;
      // IPv4's big-endian total length includes the header: bytes 0x05 0xDC give 1500.
      len = std::size_t{p[2]} << 8 | p[3];
      if (len < 20) return std::nullopt;
      break;
    case 6:
      if (p.size() < 40) return std::nullopt;
      // IPv6 states only what follows its 40-byte header: bytes 0x00 0x14 give 20 + 40 = 60.
      len = (std::size_t{p[4]} << 8 | p[5]) + 40;
      break;
    default:
      return std::nullopt;
  }
  // A shorter length is normal because of padding, such as 60 in a 64-byte payload.
  if (len > p.size()) return std::nullopt;
  return len;
}

void Keypairs::Insert(std::shared_ptr<Keypair> kp) {
  // Declared before the lock, so destroyed after it unlocks: a last release runs the destructor,
  // which calls into the index table.
  std::shared_ptr<Keypair> drop1, drop2;  // released after the lock
  base::MutexLock lock(mu_);
  if (kp->i_am_the_initiator) {
    // Our initiation was answered: the session is confirmed, send on it now.
    if (next_) {
      // The pending keypair is newer than the current one, so it takes the previous slot and can
      // still decrypt what the peer sends on it.
      drop1 = std::move(previous_);
      previous_ = std::move(next_);
      drop2 = std::move(current_);
    } else {
      drop1 = std::move(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(kp);
  } else {
    // We answered: wait for the initiator's first data message before
    // sending. The previous session goes now: once the new one is confirmed
    // the current one takes its slot, and nothing waits for the old one.
    drop1 = std::move(next_);
    drop2 = std::move(previous_);
    next_ = std::move(kp);
  }
}

bool Keypairs::ReceivedWith(const std::shared_ptr<Keypair>& kp) {
  std::shared_ptr<Keypair> drop;
  base::MutexLock lock(mu_);
  // False is the usual result, for data on the current or previous keypair. Testing next_ first
  // also keeps a null kp from matching an empty slot.
  if (!next_ || next_ != kp) return false;
  drop = std::move(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

void Keypairs::Clear() {
  std::shared_ptr<Keypair> a, b, c;
  base::MutexLock lock(mu_);
  // Packets in flight may still own these keypairs, so emptying the slots alone would not stop
  // their use; the flags do.
  for (auto* slot : {&current_, &previous_, &next_}) {
    if (*slot) {
      (*slot)->sending_valid.store(false);
      (*slot)->receiving_valid.store(false);
    }
  }
  a = std::move(current_);
  b = std::move(previous_);
  c = std::move(next_);
}

void Keypairs::ExpireCurrentForSending() {
  base::MutexLock lock(mu_);
  if (current_) current_->sending_valid.store(false);
  // next_ is included because ReceivedWith could otherwise promote it to current with sending
  // still allowed.
  if (next_) next_->sending_valid.store(false);
}

// Returns an owning copy, so the keypair outlives a later slot change while the caller uses it.
std::shared_ptr<Keypair> Keypairs::Current() const {
  base::MutexLock lock(mu_);
  return current_;
}
std::shared_ptr<Keypair> Keypairs::Previous() const {
  base::MutexLock lock(mu_);
  return previous_;
}
std::shared_ptr<Keypair> Keypairs::Next() const {
  base::MutexLock lock(mu_);
  return next_;
}

}  // namespace ketctl::wg
