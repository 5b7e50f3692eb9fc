/*
 * Wraps OpenSSL, libsodium and the local BLAKE2s into the primitives the handshake and data path
 * use: random bytes, X25519, hashing, HMAC-based key derivation and ChaCha20-Poly1305. The AEAD
 * entry points differ only in how they form the 12-byte nonce and key; they all end in Seal or
 * Open, which run on cipher contexts private to the calling thread. Failures come back as false,
 * so callers must check before using an output. Intermediate secrets are wiped before the
 * functions that derive them return.
 */
#include "internal/wg/device/crypto.h"

#include "internal/wg/device/blake2s.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace ketctl::wg {
namespace {

// The cipher is fetched once per process; fetching is the costly part of
// the provider lookup and the object is immutable afterwards. Null when the
// library lacks it: every use then fails, and the self-test says so.
struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct Algorithms {
  std::unique_ptr<EVP_CIPHER, CipherDeleter> chacha{EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)};
};

// The static local is built on first use, and C++ guarantees that concurrent first callers see it
// built exactly once.
const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// Per-thread cipher contexts, so concurrent workers never share library
// state and the data path does not allocate. Each remembers the key it was
// last given: a batch's packets share one, and setting only the nonce
// spares the key schedule and most of the library's parameter handling.
struct CipherState {
  CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
  bool ready = false;  // the cipher is bound
  bool keyed = false;  // key holds the context's key
  Key key{};

  // Wipes the cached key copy when the thread ends; the context's own copy goes with
  // EVP_CIPHER_CTX_free.
  ~CipherState() { CryptoZero(key); }

  // Key and nonce for the next message; the cipher is bound once.
  bool Init(const uint8_t* k, const uint8_t* nonce, int enc) {
    EVP_CIPHER_CTX* c = ctx.get();
    if (c == nullptr) return false;
    if (!ready) {
      if (Algs().chacha == nullptr) return false;
      // Binds cipher and direction without key or nonce, which the calls below supply.
      if (EVP_CipherInit_ex2(c, Algs().chacha.get(), nullptr, nullptr, enc, nullptr) != 1) return false;
      ready = true;
    }
    // Same key as last time, so only the nonce is set. The comparison takes constant time because
    // both sides are secret.
    if (keyed && CRYPTO_memcmp(key.data(), k, key.size()) == 0) {
      if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, enc, nullptr) == 1) return true;
      // After a failure the context is not relied on to hold the key, so the next call sets it in
      // full.
      keyed = false;
      return false;
    }
    // Cleared before the attempt: if setting the new key fails, the cached copy must not pass for
    // what the context holds.
    keyed = false;
    if (EVP_CipherInit_ex2(c, nullptr, k, nonce, enc, nullptr) != 1) return false;
    std::memcpy(key.data(), k, key.size());
    keyed = true;
    return true;
  }
};

// Sealing and opening have separate states because each context is bound to one direction, and so
// that alternating between sending and receiving does not evict the cached key.
struct ThreadContexts {
  CipherState seal;
  CipherState open;
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts ctx;
  return ctx;
}

// Four zero bytes, then the counter in little-endian order: counter 1 gives nonce[4] = 1 and zeros
// elsewhere. A counter must never repeat under the same key, since that would reuse the keystream.
void MakeNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Writes the ciphertext followed by the tag, so out needs plain.size() + kAuthTagLen bytes. An
// empty plain is valid and yields the tag alone.
bool Seal(std::span<uint8_t> out, const uint8_t* key, const uint8_t nonce[12], Bytes plain, Bytes ad) {
  if (out.size() < plain.size() + kAuthTagLen) return false;
  CipherState& st = Ctx().seal;
  if (!st.Init(key, nonce, 1)) return false;
  EVP_CIPHER_CTX* c = st.ctx.get();
  int len = 0;
  // A stream cipher writes all of its output in Update; a length other
  // than the input's is a library fault, and the packet is not sent.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!plain.empty() &&
      (EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
       static_cast<std::size_t>(len) != plain.size())) {
    return false;
  }
  if (EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len) != 1 || len != 0) return false;
  // The tag exists only after Final has run, so it is fetched last.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAuthTagLen, out.data() + plain.size()) == 1;
}

// Reverses Seal: the last kAuthTagLen bytes of sealed are the tag, and the n bytes before it are
// decrypted into out. Input shorter than a tag is refused, while exactly one tag is a valid empty
// message.
bool Open(std::span<uint8_t> out, const uint8_t* key, const uint8_t nonce[12], Bytes sealed, Bytes ad) {
  if (sealed.size() < kAuthTagLen) return false;
  const std::size_t n = sealed.size() - kAuthTagLen;
  if (out.size() < n) return false;
  CipherState& st = Ctx().open;
  if (!st.Init(key, nonce, 0)) return false;
  EVP_CIPHER_CTX* c = st.ctx.get();
  // The tag is copied first: out may overlap sealed.
  uint8_t tag[kAuthTagLen];
  std::memcpy(tag, sealed.data() + n, kAuthTagLen);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAuthTagLen, tag) != 1) return false;
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (n != 0 && (EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
                 static_cast<std::size_t>(len) != n)) {
    // Update writes plaintext before the tag has been verified, so both failure paths from here on
    // wipe it.
    CryptoZero(out.first(n));
    return false;
  }
  // This is where the tag is compared; until it succeeds, nothing in out is authentic.
  if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1 || len != 0) {
    CryptoZero(out.first(n));
    return false;
  }
  return true;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

}  // namespace

// Keeps OpenSSL from reading its configuration file and loading its error strings. The options
// take effect only if this runs before another call makes OpenSSL initialise itself.
bool CryptoInitEngineOnlyProcess() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) == 1;
}

bool CryptoRandom(std::span<uint8_t> buf) {
  return buf.empty() || RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1;
}

uint32_t CryptoRandomU32() {
  uint8_t b[4] = {};
  if (!CryptoRandom(b)) {
    // libsodium's generator reports no failure, so this function can return a plain value.
    randombytes_buf(b, sizeof b);
  }
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void CryptoZero(std::span<uint8_t> buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

// The time taken does not depend on where the contents differ, so a wrong MAC reveals nothing
// about the right one. Unequal lengths return early, and two empty spans are equal.
bool CryptoEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool CryptoIsZero(Bytes a) {
  uint8_t acc = 0;
  // ORs all bytes together without an early exit, so timing does not show where a nonzero byte
  // sits. An empty span counts as zero.
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

// X25519 clamping: clears the low three bits and the top bit, and sets the second highest. For
// example, a last byte of 0xff becomes 0x7f and 0x00 becomes 0x40. Clamping twice changes nothing
// more.
void CryptoClampPrivateKey(Key& k) {
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
}

Key CryptoGeneratePrivateKey() {
  Key k{};
  if (!CryptoRandom(k)) randombytes_buf(k.data(), k.size());
  CryptoClampPrivateKey(k);
  return k;
}

bool CryptoPublicKey(Key& pub, const Key& priv) {
  PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!p) return false;
  // len carries the buffer size in and the written size out, so a short result is caught as well
  // as an error.
  std::size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) == 1 && len == pub.size();
}

bool CryptoDh(Key& out, const Key& priv, const Key& pub) {
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!mine || !theirs) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return false;
  }
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    CryptoZero(out);
    return false;
  }
  // A low-order peer key gives an all-zero secret whatever our private key is, so that result is
  // refused.
  return !CryptoIsZero(out);
}

// Parts are hashed as one concatenated stream with no separators: {"ab", "c"} and {"a", "bc"} give
// the same digest. Callers need fixed-length parts or an unambiguous order.
void CryptoHash(Hash& out, std::initializer_list<Bytes> parts) {
  Blake2s b(out.size());
  for (Bytes p : parts) b.Update(p);
  b.Final(out);
}

void CryptoMac(Mac& out, Bytes key, std::initializer_list<Bytes> parts) {
  Blake2s b(out.size(), key);
  for (Bytes p : parts) b.Update(p);
  b.Final(out);
}

// HMAC (RFC 2104) over BLAKE2s-256 with its 64-byte block, as the protocol
// defines it; keys longer than a block are hashed first.
void CryptoHmac(Hash& out, Bytes key, std::initializer_list<Bytes> parts) {
  std::array<uint8_t, Blake2s::kBlockLen> pad{};
  if (key.size() > pad.size()) {
    // A long key is replaced by its hash; the rest of pad stays zero, as it does for a short key.
    Blake2sHash(std::span<uint8_t>(pad.data(), kHashLen), key);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& c : pad) c ^= 0x36;
  Hash inner;
  {
    Blake2s b;
    b.Update(pad);
    for (Bytes p : parts) b.Update(p);
    b.Final(inner);
  }
  // Turns the inner pad into the outer one without keeping the key: k ^ 0x36 ^ (0x36 ^ 0x5c)
  // equals k ^ 0x5c.
  for (auto& c : pad) c ^= 0x36 ^ 0x5c;
  {
    Blake2s b;
    b.Update(pad);
    b.Update(inner);
    // out is written only here, after key and parts have been absorbed, so it may be the same
    // object as either.
    b.Final(out);
  }
  CryptoZero(pad);
  CryptoZero(inner);
}

// HKDF in its extract and expand form: t0 is extracted from key and input, and t1 is the HMAC
// under t0 of the byte 1. Since key is used up before t1 is written, a chaining key can be updated
// in place.
void CryptoKdf1(Hash& t1, const Hash& key, Bytes input) {
  Hash t0;
  const uint8_t one = 1;
  CryptoHmac(t0, key, {input});
  CryptoHmac(t1, t0, {Bytes(&one, 1)});
  CryptoZero(t0);
}

void CryptoKdf2(Hash& t1, Hash& t2, const Hash& key, Bytes input) {
  Hash t0;
  const uint8_t one = 1, two = 2;
  CryptoHmac(t0, key, {input});
  CryptoHmac(t1, t0, {Bytes(&one, 1)});
  // Each further output covers the previous one plus its own index byte, so t1 must still be
  // intact here. Passing the same object for t1 and t2 would lose the first output.
  CryptoHmac(t2, t0, {t1, Bytes(&two, 1)});
  CryptoZero(t0);
}

void CryptoKdf3(Hash& t1, Hash& t2, Hash& t3, const Hash& key, Bytes input) {
  Hash t0;
  const uint8_t one = 1, two = 2, three = 3;
  CryptoHmac(t0, key, {input});
  CryptoHmac(t1, t0, {Bytes(&one, 1)});
  CryptoHmac(t2, t0, {t1, Bytes(&two, 1)});
  CryptoHmac(t3, t0, {t2, Bytes(&three, 1)});
  CryptoZero(t0);
}

bool CryptoAeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plain, Bytes ad) {
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  return Seal(out, key.data(), nonce, plain, ad);
}

bool CryptoAeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad) {
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  return Open(out, key.data(), nonce, sealed, ad);
}

// Takes the nonce as given, so keeping it unique per key is up to the caller.
bool CryptoAeadSealNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce,
                         Bytes plain, Bytes ad) {
  return Seal(out, key.data(), nonce.data(), plain, ad);
}

bool CryptoAeadOpenNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce,
                         Bytes sealed, Bytes ad) {
  return Open(out, key.data(), nonce.data(), sealed, ad);
}

// The last argument selects libsodium's built-in ChaCha constants.
void CryptoHChaCha20(Key& out, const Key& key, const std::array<uint8_t, 16>& in) {
  crypto_core_hchacha20(out.data(), in.data(), key.data(), nullptr);
}

namespace {
// XChaCha20: subkey = HChaCha20(key, nonce[0..16)), then ChaCha20 with the
// 12-byte nonce 0^4 || nonce[16..24).
void XSetup(Key& subkey, uint8_t nonce12[12], const Key& key,
            const std::array<uint8_t, kCookieNonceLen>& nonce) {
  std::array<uint8_t, 16> head;
  std::memcpy(head.data(), nonce.data(), 16);
  CryptoHChaCha20(subkey, key, head);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce.data() + 16, 8);
}
}  // namespace

bool CryptoXAeadSeal(std::span<uint8_t> out, const Key& key,
                     const std::array<uint8_t, kCookieNonceLen>& nonce, Bytes plain, Bytes ad) {
  Key subkey;
  uint8_t n12[12];
  XSetup(subkey, n12, key, nonce);
  bool ok = Seal(out, subkey.data(), n12, plain, ad);
  // Wiped whether or not sealing worked, as the subkey alone is enough to open this message.
  CryptoZero(subkey);
  return ok;
}

bool CryptoXAeadOpen(std::span<uint8_t> out, const Key& key,
                     const std::array<uint8_t, kCookieNonceLen>& nonce, Bytes sealed, Bytes ad) {
  Key subkey;
  uint8_t n12[12];
  XSetup(subkey, n12, key, nonce);
  bool ok = Open(out, subkey.data(), n12, sealed, ad);
  CryptoZero(subkey);
  return ok;
}

// Two lowercase digits per byte, high half first: 0xab becomes "ab". The array has no terminating
// zero, so use it with its length.
std::array<char, 64> CryptoKeyToHex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 64> s{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    s[2 * i] = kDigits[k[i] >> 4];
    s[2 * i + 1] = kDigits[k[i] & 15];
  }
  return s;
}

// Standard base64 with padding, 44 characters and no terminating zero.
std::array<char, 44> CryptoKeyToBase64(const Key& k) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 44> s{};
  std::size_t o = 0;
  // 32 bytes: ten whole groups of three, then two bytes and one "=".
  for (std::size_t i = 0; i < k.size(); i += 3) {
    const uint32_t b0 = k[i];
    const uint32_t b1 = i + 1 < k.size() ? k[i + 1] : 0;
    const uint32_t b2 = i + 2 < k.size() ? k[i + 2] : 0;
    // Three bytes form a 24-bit group that is cut into four 6-bit indices: 1, 2, 3 gives 0x010203,
    // indices 0, 16, 8, 3 and the text "AQID". In the last round, i = 30, b2 is a zero filler and
    // its character becomes "=".
    const uint32_t g = b0 << 16 | b1 << 8 | b2;
    s[o++] = kAlphabet[g >> 18 & 63];
    s[o++] = kAlphabet[g >> 12 & 63];
    s[o++] = i + 1 < k.size() ? kAlphabet[g >> 6 & 63] : '=';
    s[o++] = i + 2 < k.size() ? kAlphabet[g & 63] : '=';
  }
  return s;
}

}  // namespace ketctl::wg
