// The WireGuard protocol's primitives in the shapes it names them: HASH,
// MAC, HMAC, KDFn, AEAD, XAEAD, DH. X25519 and ChaCha20-Poly1305 come from
// OpenSSL libcrypto, HChaCha20 from libsodium, BLAKE2s (hash, keyed, HMAC)
// is our own (blake2s.h), so nothing here needs a libcrypto built with
// BLAKE2.
//
// Every function may be called from any thread at once: each thread keeps
// its own cipher contexts (created on first use, freed at thread exit), so
// the data path allocates nothing per packet. Every library call's result
// is checked: a failure fails the operation, never yields unchecked output.
// Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "internal/base/error.h"
#include "internal/wg/device/messages.h"

namespace ketctl::wg {

using Key = std::array<uint8_t, kKeyLen>;      // any 32-byte key
using Hash = std::array<uint8_t, kHashLen>;    // BLAKE2s-256 output / chaining key
using Mac = std::array<uint8_t, kCookieLen>;   // keyed BLAKE2s-128 output
using Bytes = std::span<const uint8_t>;

// For a process that runs nothing but the engine, before anything else
// uses OpenSSL: it then reads no configuration file and loads no error
// texts (the engine shows none), which saves about 0.3 MB of its memory.
// The choice is process-wide and made once, so a process that also speaks
// TLS must not call it. False if OpenSSL could not be initialised.
bool CryptoInitEngineOnlyProcess();

// Known-answer tests of every primitive above, for the start of a process
// that will run the engine: "crypto self-test failed: " and the names of the
// failing primitives (such as "chacha20-poly1305") when any is missing or
// wrong in the libraries at hand.
base::Status CryptoSelfTest();

// Fills buf from the system's secure random source. False only when the
// source fails (never in practice); callers then drop the operation.
bool CryptoRandom(std::span<uint8_t> buf);
// A random 32-bit value from the secure source (index allocation).
uint32_t CryptoRandomU32();

// Overwrites secrets in a way the optimiser keeps.
void CryptoZero(std::span<uint8_t> buf);
template <std::size_t N>
void CryptoZero(std::array<uint8_t, N>& a) {
  CryptoZero(std::span<uint8_t>(a));
}
// Constant-time equality of two equal-length buffers (false on length mismatch).
bool CryptoEqual(Bytes a, Bytes b);
bool CryptoIsZero(Bytes a);

// --- X25519 -------------------------------------------------------------------
// A new random private key, clamped as X25519 expects.
Key CryptoGeneratePrivateKey();
// Clamps a private key in place.
void CryptoClampPrivateKey(Key& k);
// pub = X25519(priv, 9). False if the library refuses.
bool CryptoPublicKey(Key& pub, const Key& priv);
// out = X25519(priv, pub). False when the result is all zero (a low-order
// public key) or the library refuses: the handshake must then be dropped.
bool CryptoDh(Key& out, const Key& priv, const Key& pub);

// --- BLAKE2s -----------------------------------------------------------------
// HASH(parts...) = BLAKE2s-256 over the concatenation.
void CryptoHash(Hash& out, std::initializer_list<Bytes> parts);
// MAC(key, parts...) = keyed BLAKE2s with 16-byte output. key is 1..32 bytes.
void CryptoMac(Mac& out, Bytes key, std::initializer_list<Bytes> parts);
// HMAC(key, data) over BLAKE2s-256 (64-byte block).
void CryptoHmac(Hash& out, Bytes key, std::initializer_list<Bytes> parts);
// KDF1/2/3(key, input): HKDF-style chain of HMACs. Outputs may alias nothing.
void CryptoKdf1(Hash& t1, const Hash& key, Bytes input);
void CryptoKdf2(Hash& t1, Hash& t2, const Hash& key, Bytes input);
void CryptoKdf3(Hash& t1, Hash& t2, Hash& t3, const Hash& key, Bytes input);

// --- ChaCha20-Poly1305 --------------------------------------------------------
// AEAD(key, counter, plain, ad): the nonce is 32 zero bits then the counter in
// little-endian. out must hold plain.size() + 16 bytes; out may equal plain
// (in-place). False only on a library failure.
bool CryptoAeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plain,
                    Bytes ad);
// Opens sealed (ciphertext || tag) into out (sealed.size() - 16 bytes, may be
// in place). False when the tag does not verify or sealed is shorter than a tag.
bool CryptoAeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes sealed,
                    Bytes ad);

// The same construction with an explicit 96-bit nonce (for the extended
// nonce below and for checking against published vectors).
bool CryptoAeadSealNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce,
                         Bytes plain, Bytes ad);
bool CryptoAeadOpenNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce,
                         Bytes sealed, Bytes ad);

// XChaCha20-Poly1305 with a 24-byte nonce: HChaCha20 derives a subkey from the
// first 16 nonce bytes, ChaCha20-Poly1305 uses the last 8.
bool CryptoXAeadSeal(std::span<uint8_t> out, const Key& key,
                     const std::array<uint8_t, kCookieNonceLen>& nonce, Bytes plain, Bytes ad);
bool CryptoXAeadOpen(std::span<uint8_t> out, const Key& key,
                     const std::array<uint8_t, kCookieNonceLen>& nonce, Bytes sealed, Bytes ad);
// HChaCha20(key, 16-byte input) for the known-answer tests.
void CryptoHChaCha20(Key& out, const Key& key, const std::array<uint8_t, 16>& in);

// --- Keys as text ---------------------------------------------------------------
// 64 lower-case hexadecimal digits.
std::array<char, 64> CryptoKeyToHex(const Key& k);
// Standard base64 (44 characters with one "=").
std::array<char, 44> CryptoKeyToBase64(const Key& k);

}  // namespace ketctl::wg
