/*
 * Runs both sides of the WireGuard handshake and turns a finished one into a keypair. Each side
 * feeds the same values in the same order into a transcript hash and a chaining key, so a mismatch
 * shows up as a failed AEAD open. A successful step moves the handshake's state on, and the next
 * step refuses any other state. The index table names a handshake from the sent message until
 * BeginSession hands that index to the keypair. A handshake's lock is taken before the identity's
 * or the table's, and neither of those is held while waiting for it.
 */
#include "internal/wg/device/noise.h"

#include <chrono>
#include <cstring>
#include <tuple>

namespace ketctl::wg {
namespace {

// HASH(CONSTRUCTION) and HASH(that || IDENTIFIER): the same for every
// handshake, so computed once.
struct InitialChain {
  Hash chaining_key;
  Hash hash;
  // The chaining key has to be computed first because it is the first input of the hash.
  InitialChain() {
    CryptoHash(chaining_key, {Bytes(reinterpret_cast<const uint8_t*>(kHandshakeName.data()),
                                    kHandshakeName.size())});
    CryptoHash(hash, {chaining_key, Bytes(reinterpret_cast<const uint8_t*>(kIdentifierName.data()),
                                          kIdentifierName.size())});
  }
};

// The local static is built on the first call, which C++ makes thread-safe, and is only read
// afterwards.
const InitialChain& Initial() {
  static const InitialChain chain;
  return chain;
}

// h = HASH(h || data)
void MixHash(Hash& h, Bytes data) {
  Hash out;
  CryptoHash(out, {h, data});
  h = out;
}

// ck = KDF1(ck, data)
void MixKey1(Hash& ck, Bytes data) {
  Hash out;
  CryptoKdf1(out, ck, data);
  ck = out;
  // The new chaining key now lives in ck, so the stack copy is wiped.
  CryptoZero(out);
}

// (ck, key) = KDF2(ck, data)
void MixKey2(Hash& ck, Key& key, Bytes data) {
  // The first output replaces ck and the second becomes the AEAD key. Each call yields a fresh
  // key, which is why the seals and opens below can all use nonce 0.
  Hash out;
  CryptoKdf2(out, key, ck, data);
  ck = out;
  CryptoZero(out);
}

// ck = KDF1(ck, DH(priv, pub)); false for a zero shared secret.
bool MixDh(Hash& ck, const Key& priv, const Key& pub) {
  Key dh;
  // On failure ck is left as it was, and the caller has to abandon the handshake step.
  if (!CryptoDh(dh, priv, pub)) return false;
  MixKey1(ck, dh);
  CryptoZero(dh);
  return true;
}

// (ck, key) = KDF2(ck, DH(priv, pub))
bool MixDh2(Hash& ck, Key& key, const Key& priv, const Key& pub) {
  Key dh;
  if (!CryptoDh(dh, priv, pub)) return false;
  MixKey2(ck, key, dh);
  CryptoZero(dh);
  return true;
}

// (ck, tau, key) = KDF3(ck, psk); h = HASH(h || tau)
void MixPsk(Hash& ck, Hash& h, Key& key, const Key& psk) {
  Hash out, tau;
  CryptoKdf3(out, tau, key, ck, psk);
  ck = out;
  // tau ties the transcript hash to the preshared key, as the chaining key already is, so peers
  // with different preshared keys fail at the empty payload that follows.
  MixHash(h, tau);
  CryptoZero(out);
  CryptoZero(tau);
}

// Scrubs a group of secrets on every way out of a function.
template <typename... T>
struct Scrub {
  // These are references, so the secrets must be declared before the Scrub. Locals are destroyed
  // in reverse order, and the wipe then runs while they still exist.
  std::tuple<T&...> refs;
  explicit Scrub(T&... r) : refs(r...) {}
  ~Scrub() {
    std::apply([](auto&... a) { (CryptoZero(a), ...); }, refs);
  }
};

bool TimestampNewer(const std::array<uint8_t, kTimestampLen>& a,
                    const std::array<uint8_t, kTimestampLen>& b) {
  // Equal timestamps do not count as newer, so an exact replay is refused.
  return std::memcmp(a.data(), b.data(), kTimestampLen) > 0;  // big-endian
}

}  // namespace

// --- NoiseStaticIdentity -------------------------------------------------------

NoiseStaticIdentity::~NoiseStaticIdentity() { CryptoZero(private_); }

// Handshakes cache a DH result made with the old key. Until Precompute runs on each of them, that
// result does not match the new identity and their initiations will not authenticate.
void NoiseStaticIdentity::Set(const Key& private_key) {
  base::WriterLock lock(mu_);
  if (CryptoIsZero(private_key)) {
    has_ = false;
    CryptoZero(private_);
    public_.fill(0);
    return;
  }
  // Clamping and deriving happen on locals, so private_ and public_ are only written together,
  // once both values exist.
  Key k = private_key;
  CryptoClampPrivateKey(k);
  Key pub;
  if (!CryptoPublicKey(pub, k)) {
    CryptoZero(k);
    has_ = false;
    return;
  }
  private_ = k;
  public_ = pub;
  has_ = true;
  CryptoZero(k);
}

bool NoiseStaticIdentity::has_identity() const {
  base::ReaderLock lock(mu_);
  return has_;
}

// The caller receives its own copy of the secret and has to wipe it; the callers here use Scrub or
// CryptoZero.
std::optional<Key> NoiseStaticIdentity::PrivateKey() const {
  base::ReaderLock lock(mu_);
  if (!has_) return std::nullopt;
  return private_;
}

std::optional<Key> NoiseStaticIdentity::PublicKey() const {
  base::ReaderLock lock(mu_);
  if (!has_) return std::nullopt;
  return public_;
}

std::array<uint8_t, kTimestampLen> NoiseStaticIdentity::Timestamp() const {
  // No lock is needed because wall_clock_ is const after construction. An empty function selects
  // the system clock.
  return NoiseTai64n(wall_clock_ ? wall_clock_() : std::chrono::system_clock::now());
}

// --- IndexTable ------------------------------------------------------------------

uint32_t IndexTable::InsertHandshake(NoiseHandshake* handshake, Peer* peer) {
  base::WriterLock lock(mu_);
  for (;;) {
    // 0 is kept free so it can mean "no index" in the handshake.
    const uint32_t index = CryptoRandomU32();
    // Indices held by keypairs count as taken too. The check and the insert share one writer lock,
    // so two callers cannot pick the same index.
    if (index == 0 || entries_.contains(index)) continue;
    entries_.emplace(index, Entry{peer, handshake, {}});
    return index;
  }
}

bool IndexTable::ReplaceWithKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  base::WriterLock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return false;
  // The entry stays in place with its peer, so the index never leaves the table during the change.
  // LookupHandshake stops finding it and LookupKeypair starts to.
  it->second.handshake = nullptr;
  it->second.keypair = kp;
  return true;
}

void IndexTable::Remove(uint32_t index) {
  base::WriterLock lock(mu_);
  entries_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::LookupHandshake(uint32_t index) const {
  base::ReaderLock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end() || it->second.handshake == nullptr) return std::nullopt;
  // This is a copy, and the lock ends here. The handshake can change before the caller locks it,
  // so its state and index need checking again.
  return it->second;
}

std::optional<std::pair<std::shared_ptr<Keypair>, Peer*>> IndexTable::LookupKeypair(
    uint32_t index) const {
  base::ReaderLock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  // The table holds only a weak reference. Locking it keeps the keypair alive for the caller, and
  // gives null both for a dropped keypair and for an index that still names a handshake.
  auto kp = it->second.keypair.lock();
  if (!kp) return std::nullopt;
  return std::make_pair(std::move(kp), it->second.peer);
}

std::size_t IndexTable::size() const {
  base::ReaderLock lock(mu_);
  return entries_.size();
}

bool IndexTable::References(const Peer* peer) const {
  base::ReaderLock lock(mu_);
  for (const auto& [index, e] : entries_) {
    // An entry whose keypair has expired no longer counts, although size() still includes it.
    if (e.peer == peer && (e.handshake != nullptr || !e.keypair.expired())) return true;
  }
  return false;
}

// --- Timestamps ------------------------------------------------------------------

std::array<uint8_t, kTimestampLen> NoiseTai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto now = t.time_since_epoch();
  const auto secs = duration_cast<seconds>(now);
  // Rounded down to 2^24 ns (about the flood limit's period): finer
  // precision would only tell an observer when we ran.
  const uint32_t nanos =
      static_cast<uint32_t>(duration_cast<nanoseconds>(now - secs).count()) & ~((1u << 24) - 1);
  const uint64_t tai = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  std::array<uint8_t, kTimestampLen> ts{};
  // Big-endian seconds followed by big-endian nanoseconds make memcmp order timestamps by time.
  // Rounding leaves the last three bytes zero: 999999999 ns becomes 989855744, which is
  // 0x3B000000.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return ts;
}

// --- NoiseHandshake ----------------------------------------------------------------

NoiseHandshake::NoiseHandshake(NoiseStaticIdentity& identity, IndexTable& table, Peer* peer,
                               const Key& remote_static, const Key& preshared_key)
    : identity_(identity), table_(table), peer_(peer), remote_static_(remote_static) {
  preshared_key_ = preshared_key;
  // Precompute takes mu_ itself, so it must not be held here. Without an identity key the object
  // is still built, but it refuses initiations until Precompute is called again.
  Precompute();
}

NoiseHandshake::~NoiseHandshake() {
  base::MutexLock lock(mu_);
  // This also takes the index out of the table, so no later lookup returns a pointer to this
  // object.
  ClearLocked();
  CryptoZero(preshared_key_);
  CryptoZero(precomputed_static_static_);
}

NoiseHandshakeState NoiseHandshake::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

std::array<uint8_t, kTimestampLen> NoiseHandshake::latest_timestamp() const {
  base::MutexLock lock(mu_);
  return latest_timestamp_;
}

void NoiseHandshake::SetPresharedKey(const Key& psk) {
  base::MutexLock lock(mu_);
  // A handshake in progress is not cleared; it uses the new key if it has not reached MixPsk yet.
  preshared_key_ = psk;
}

void NoiseHandshake::Precompute() {
  base::MutexLock lock(mu_);
  ClearLocked();
  // Stays false when there is no private key or the DH fails, and initiations are then neither
  // created nor accepted for this peer.
  static_static_ok_ = false;
  CryptoZero(precomputed_static_static_);
  auto priv = identity_.PrivateKey();
  if (!priv) return;
  static_static_ok_ = CryptoDh(precomputed_static_static_, *priv, remote_static_);
  CryptoZero(*priv);
}

void NoiseHandshake::Clear() {
  base::MutexLock lock(mu_);
  ClearLocked();
}

// Leaves latest_timestamp_ and last_initiation_consumption_ alone. The replay check depends on
// them outliving a single handshake; resetting them would let an old initiation be accepted again.
void NoiseHandshake::ClearLocked() {
  if (local_index_ != 0) table_.Remove(local_index_);
  local_index_ = 0;
  remote_index_ = 0;
  CryptoZero(ephemeral_private_);
  remote_ephemeral_.fill(0);
  CryptoZero(hash_);
  CryptoZero(chaining_key_);
  state_ = NoiseHandshakeState::kZeroed;
}

bool NoiseHandshake::CreateInitiation(MessageHandshakeInitiation& out) {
  base::MutexLock lock(mu_);
  auto priv = identity_.PrivateKey();
  auto pub = identity_.PublicKey();
  if (!priv || !pub || !static_static_ok_) return false;
  Key key{};
  Scrub scrub(*priv, key);

  // The checks above come first, so a call without a usable key leaves a handshake in progress
  // untouched. Any failure after this point ends in the zeroed state.
  ClearLocked();
  std::memset(&out, 0, sizeof out);
  out.header.type.set(static_cast<uint32_t>(MessageType::kHandshakeInitiation));

  chaining_key_ = Initial().chaining_key;
  hash_ = Initial().hash;
  // The responder mixes in its own public key at this point, so an initiation meant for another
  // device does not open there.
  MixHash(hash_, remote_static_);

  // e
  ephemeral_private_ = CryptoGeneratePrivateKey();
  Key e_pub;
  if (!CryptoPublicKey(e_pub, ephemeral_private_)) return ClearLocked(), false;
  std::memcpy(out.unencrypted_ephemeral, e_pub.data(), kKeyLen);
  MixKey1(chaining_key_, e_pub);
  MixHash(hash_, e_pub);

  // es
  if (!MixDh2(chaining_key_, key, ephemeral_private_, remote_static_)) return ClearLocked(), false;
  // s
  if (!CryptoAeadSeal(out.encrypted_static, key, 0, *pub, hash_)) return ClearLocked(), false;
  // The ciphertext is mixed in only after sealing, because the seal authenticates the hash as it
  // stood before. The receiver opens first and mixes afterwards to match.
  MixHash(hash_, out.encrypted_static);

  // ss
  MixKey2(chaining_key_, key, precomputed_static_static_);
  // {t}
  const auto ts = identity_.Timestamp();
  if (!CryptoAeadSeal(out.encrypted_timestamp, key, 0, ts, hash_)) return ClearLocked(), false;
  MixHash(hash_, out.encrypted_timestamp);

  // Registering comes last, so a failure above leaves no entry in the table.
  local_index_ = table_.InsertHandshake(this, peer_);
  out.sender_index.set(local_index_);
  state_ = NoiseHandshakeState::kCreatedInitiation;
  return true;
}

NoiseHandshake* NoiseConsumeInitiation(const MessageHandshakeInitiation& msg,
                                       NoiseStaticIdentity& identity,
                                       const std::function<NoiseHandshake*(const Key&)>& lookup,
                                       Clock::time_point now) {
  // Everything up to the final assignments works on locals, so a rejected message leaves the
  // peer's handshake as it was.
  auto priv = identity.PrivateKey();
  auto pub = identity.PublicKey();
  if (!priv || !pub) return nullptr;
  Hash ck = Initial().chaining_key;
  Hash h = Initial().hash;
  Key key{}, remote_static{};
  std::array<uint8_t, kTimestampLen> ts{};
  Scrub scrub(*priv, ck, h, key, ts);

  MixHash(h, *pub);
  // e
  Key e;
  std::memcpy(e.data(), msg.unencrypted_ephemeral, kKeyLen);
  MixKey1(ck, e);
  MixHash(h, e);
  // es
  if (!MixDh2(ck, key, *priv, e)) return nullptr;
  // s
  if (!CryptoAeadOpen(remote_static, key, 0, msg.encrypted_static, h)) return nullptr;
  MixHash(h, msg.encrypted_static);

  // At this point the static key is only a claim, since sealing it took no more than our public
  // key. The sender is proven when the timestamp opens under a key that depends on the
  // static-static secret.
  NoiseHandshake* hs = lookup(remote_static);
  if (hs == nullptr) return nullptr;
  base::MutexLock lock(hs->mu_);
  if (!hs->static_static_ok_) return nullptr;
  // ss
  MixKey2(ck, key, hs->precomputed_static_static_);
  // {t}
  if (!CryptoAeadOpen(ts, key, 0, msg.encrypted_timestamp, h)) return nullptr;
  MixHash(h, msg.encrypted_timestamp);

  // An initiation is only news when its timestamp is newer than the last one
  // accepted (else it is a replay), and a peer gets no more than the flood
  // limit's worth of our DH work.
  if (!TimestampNewer(ts, hs->latest_timestamp_)) return nullptr;
  // The gap is measured from the last accepted initiation. With the 20 ms limit, one arriving 15
  // ms later is dropped and one arriving 20 ms later passes.
  if (hs->last_initiation_consumption_ && now - *hs->last_initiation_consumption_ < kHandshakeInitiationRate) {
    return nullptr;
  }

  // Has to come before the assignments because it zeroes the same fields. It also drops an
  // initiation of our own that is still waiting for an answer.
  hs->ClearLocked();
  hs->latest_timestamp_ = ts;
  hs->last_initiation_consumption_ = now;
  hs->hash_ = h;
  hs->chaining_key_ = ck;
  hs->remote_ephemeral_ = e;
  hs->remote_index_ = msg.sender_index.get();
  hs->state_ = NoiseHandshakeState::kConsumedInitiation;
  return hs;
}

bool NoiseHandshake::CreateResponse(MessageHandshakeResponse& out) {
  base::MutexLock lock(mu_);
  // Continues from the hash and chaining key that NoiseConsumeInitiation stored. A second call
  // fails here because the state has moved on.
  if (state_ != NoiseHandshakeState::kConsumedInitiation) return false;
  Key key{};
  Scrub scrub(key);
  std::memset(&out, 0, sizeof out);
  out.header.type.set(static_cast<uint32_t>(MessageType::kHandshakeResponse));

  // e
  ephemeral_private_ = CryptoGeneratePrivateKey();
  Key e_pub;
  // The stored chain advances in place and cannot be rewound, so failures from here on clear the
  // handshake instead of allowing a retry.
  if (!CryptoPublicKey(e_pub, ephemeral_private_)) return ClearLocked(), false;
  std::memcpy(out.unencrypted_ephemeral, e_pub.data(), kKeyLen);
  MixKey1(chaining_key_, e_pub);
  MixHash(hash_, e_pub);
  // ee, se
  if (!MixDh(chaining_key_, ephemeral_private_, remote_ephemeral_) ||
      !MixDh(chaining_key_, ephemeral_private_, remote_static_)) {
    return ClearLocked(), false;
  }
  // psk
  MixPsk(chaining_key_, hash_, key, preshared_key_);
  // {}
  if (!CryptoAeadSeal(out.encrypted_nothing, key, 0, {}, hash_)) return ClearLocked(), false;
  MixHash(hash_, out.encrypted_nothing);

  const uint32_t remote = remote_index_;
  if (local_index_ != 0) table_.Remove(local_index_);
  // The initiator addresses its data messages to this index, which BeginSession passes on to the
  // keypair.
  local_index_ = table_.InsertHandshake(this, peer_);
  out.sender_index.set(local_index_);
  out.receiver_index.set(remote);
  state_ = NoiseHandshakeState::kCreatedResponse;
  return true;
}

NoiseHandshake* NoiseConsumeResponse(const MessageHandshakeResponse& msg,
                                     NoiseStaticIdentity& identity, IndexTable& table,
                                     Clock::time_point /*now*/) {
  auto entry = table.LookupHandshake(msg.receiver_index.get());
  if (!entry) return nullptr;
  NoiseHandshake* hs = entry->handshake;
  auto priv = identity.PrivateKey();
  if (!priv) return nullptr;
  Key key{};
  Scrub scrub(*priv, key);

  base::MutexLock lock(hs->mu_);
  // The handshake may have been cleared or restarted between the table lookup and this lock, so
  // the index is compared again.
  if (hs->state_ != NoiseHandshakeState::kCreatedInitiation ||
      hs->local_index_ != msg.receiver_index.get()) {
    return nullptr;
  }
  // Work on copies: a forged response must leave the handshake untouched.
  Hash ck = hs->chaining_key_;
  Hash h = hs->hash_;
  Scrub scrub2(ck, h);

  Key e;
  std::memcpy(e.data(), msg.unencrypted_ephemeral, kKeyLen);
  // The order of mixes mirrors CreateResponse. The DH calls swap the private and public sides but
  // reach the same shared secrets.
  MixKey1(ck, e);
  MixHash(h, e);
  // ee, se
  if (!MixDh(ck, hs->ephemeral_private_, e) || !MixDh(ck, *priv, e)) return nullptr;
  // psk
  MixPsk(ck, h, key, hs->preshared_key_);
  // {}
  uint8_t nothing[1];
  // The payload is empty, so only the tag is checked. The one-byte array exists because C++ has no
  // zero-length arrays.
  if (!CryptoAeadOpen(std::span<uint8_t>(nothing, 0), key, 0, msg.encrypted_nothing, h)) {
    return nullptr;
  }
  MixHash(h, msg.encrypted_nothing);

  // The response is authentic, so the copies are stored. The new state makes a duplicate of this
  // response fail the check above.
  hs->hash_ = h;
  hs->chaining_key_ = ck;
  hs->remote_ephemeral_ = e;
  hs->remote_index_ = msg.sender_index.get();
  hs->state_ = NoiseHandshakeState::kConsumedResponse;
  return hs;
}

std::shared_ptr<Keypair> NoiseHandshake::BeginSession(Clock::time_point now) {
  base::MutexLock lock(mu_);
  // The state alone tells the role: only an initiator consumes a response, and only a responder
  // creates one.
  const bool initiator = state_ == NoiseHandshakeState::kConsumedResponse;
  if (!initiator && state_ != NoiseHandshakeState::kCreatedResponse) return nullptr;

  auto kp = std::make_shared<Keypair>();
  if (initiator) {
    // Both sides derive the same two keys from the same chaining key. The first carries
    // initiator-to-responder traffic, so the roles take the outputs in opposite order.
    CryptoKdf2(kp->sending_key, kp->receiving_key, chaining_key_, {});
  } else {
    CryptoKdf2(kp->receiving_key, kp->sending_key, chaining_key_, {});
  }
  kp->birthdate = now;
  kp->i_am_the_initiator = initiator;
  kp->local_index = local_index_;
  kp->remote_index = remote_index_;
  kp->sending_valid = true;
  kp->receiving_valid = true;
  // Fails if the index has left the table. The keypair is then freed on return, since nothing else
  // holds it.
  if (!table_.ReplaceWithKeypair(local_index_, kp)) {
    ClearLocked();
    return nullptr;
  }
  kp->index_table = &table_;
  // Must happen before ClearLocked, which would otherwise remove the index from the table and
  // leave LookupKeypair unable to find the new session.
  local_index_ = 0;  // now the keypair's
  ClearLocked();
  // The caller has to keep this pointer, because the table's weak reference does not hold the
  // keypair alive.
  return kp;
}

}  // namespace ketctl::wg
