// Known answers for every primitive the engine uses, checked once at start:
// a library built without one of them (or a broken build of ours) must stop
// the start before the router is changed, not at the first handshake.
#include <string>
#include <string_view>
#include <vector>

#include "internal/wg/device/blake2s.h"
#include "internal/wg/device/crypto.h"

namespace ketctl::wg {
namespace {

// Each primitive has a check that takes no arguments, returns a bool and stops at its first
// mismatch. Inputs and wanted outputs are written as hex, decoded here and compared with what the
// crypto.h functions return; the two AEAD checks share one seal, open and forge sequence.
// CryptoSelfTest runs the checks from a table and joins the names of those that fail into one
// error. The checks share only constants, so none depends on another having run.
std::vector<uint8_t> Unhex(std::string_view s) {
  // Takes digits and lower-case letters only: 'b' gives 11, while 'B' would come out negative.
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  // Two digits make a byte, so "7f" becomes 7 << 4 | 15 = 127; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

template <std::size_t N>
std::array<uint8_t, N> UnhexArray(std::string_view s) {
  std::array<uint8_t, N> a{};
  const auto v = Unhex(s);
  // Input of the wrong length is not reported: a short one leaves zeros at the end, a long one is
  // cut. Literals must therefore have exactly 2 * N digits.
  for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

// A view, not a copy: the text must outlive the result, as string literals do.
Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <typename A>
bool Same(const A& got, std::string_view want_hex) {
  const auto want = Unhex(want_hex);
  // CryptoEqual is false on a length mismatch, so a wanted value with missing digits fails the
  // check.
  return CryptoEqual(Bytes(got.data(), got.size()), want);
}

bool RandomWorks() {
  // Two draws of 32 bytes that are equal or all zero mean no randomness.
  Key a{}, b{};
  return CryptoRandom(a) && CryptoRandom(b) && !CryptoIsZero(a) && a != b;
}

// RFC 7693 appendix B, the keyed test vectors of the BLAKE2 reference (empty
// input; 255 bytes), a 16-byte keyed output, HMAC-BLAKE2s, and the
// protocol's own initial chaining key and hash.
bool Blake2sWorks() {
  Hash h;
  CryptoHash(h, {Text("abc")});
  if (!Same(h, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982")) return false;

  std::array<uint8_t, 255> in;
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  // The key is the bytes 00 to 1f, the start of the same buffer that is hashed whole below.
  const Bytes key(in.data(), 32);
  // Called directly because CryptoHash takes no key and CryptoMac returns only 16 bytes.
  Blake2sHash(h, {}, key);
  if (!Same(h, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49")) return false;
  Blake2sHash(h, in, key);
  if (!Same(h, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd")) return false;

  Mac m;
  // BLAKE2s mixes the output length into its initial state, so this is no prefix of the 32-byte
  // keyed hash and needs its own answer.
  CryptoMac(m, key, {Text("abc")});
  if (!Same(m, "61ba5f165c194692e09d12520cc4c74a")) return false;
  CryptoHmac(h, key, {Text("WireGuard")});
  if (!Same(h, "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d")) return false;

  Hash ck, ih;
  CryptoHash(ck, {Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  // Hashes ck and the text as two parts, so joining parts is checked too.
  CryptoHash(ih, {ck, Text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  return Same(ck, "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36") &&
         Same(ih, "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// RFC 7748 section 6.1.
bool X25519Works() {
  const auto alice = UnhexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_pub = UnhexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key pub, shared;
  // The order matters: pub and shared start uninitialised and are compared only after the call
  // filling them has succeeded.
  return CryptoPublicKey(pub, alice) &&
         Same(pub, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a") &&
         CryptoDh(shared, alice, bob_pub) &&
         Same(shared, "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr std::string_view kAeadKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kAeadAd = "50515253c0c1c2c3c4c5c6c7";

// Seals the text, compares with want, opens it again, and refuses it with
// one bit of the tag flipped.
template <typename SealFn, typename OpenFn>
bool AeadRoundTrip(SealFn seal, OpenFn open, std::string_view want) {
  const auto ad = Unhex(kAeadAd);
  // 114 bytes of text and a 16-byte tag make 130, so want must have 260 digits.
  std::vector<uint8_t> sealed(kSunscreen.size() + kAuthTagLen);
  if (!seal(sealed, Text(kSunscreen), Bytes(ad)) || !Same(sealed, want)) return false;
  std::vector<uint8_t> plain(kSunscreen.size());
  if (!open(plain, Bytes(sealed), Bytes(ad)) || !CryptoEqual(plain, Text(kSunscreen))) return false;
  // The tag follows the ciphertext, so the last byte belongs to it. An open that ignored the tag
  // would pass everything up to here.
  sealed.back() ^= 1;
  return !open(plain, Bytes(sealed), Bytes(ad));
}

// RFC 8439 section 2.8.2.
bool ChaChaPolyWorks() {
  const auto key = UnhexArray<32>(kAeadKey);
  // Starts with 07, while CryptoAeadSeal's counter nonces start with four zero bytes; hence the
  // calls with an explicit nonce.
  const auto nonce = UnhexArray<12>("070000004041424344454647");
  return AeadRoundTrip(
      [&](std::span<uint8_t> out, Bytes in, Bytes ad) { return CryptoAeadSealNonce(out, key, nonce, in, ad); },
      [&](std::span<uint8_t> out, Bytes in, Bytes ad) { return CryptoAeadOpenNonce(out, key, nonce, in, ad); },
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
}

// draft-irtf-cfrg-xchacha, sections 2.2.1 and A.3.1.
bool XChaChaPolyWorks() {
  Key sub;
  // The subkey step is checked alone first; a failure in either half is reported under the same
  // name.
  CryptoHChaCha20(sub, UnhexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                  UnhexArray<16>("000000090000004a0000000031415927"));
  if (!Same(sub, "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")) return false;
  const auto key = UnhexArray<32>(kAeadKey);
  const auto nonce = UnhexArray<kCookieNonceLen>("404142434445464748494a4b4c4d4e4f5051525354555657");
  return AeadRoundTrip(
      [&](std::span<uint8_t> out, Bytes in, Bytes ad) { return CryptoXAeadSeal(out, key, nonce, in, ad); },
      [&](std::span<uint8_t> out, Bytes in, Bytes ad) { return CryptoXAeadOpen(out, key, nonce, in, ad); },
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
}

}  // namespace

base::Status CryptoSelfTest() {
  struct Check {
    const char* name;
    bool (*run)();
  };
  // Table order is the order of names in the error message, which crypto_test.cpp matches exactly.
  static constexpr Check kChecks[] = {
      {"random", RandomWorks},
      {"blake2s", Blake2sWorks},
      {"x25519", X25519Works},
      {"chacha20-poly1305", ChaChaPolyWorks},
      {"xchacha20-poly1305", XChaChaPolyWorks},
  };
  std::string failed;
  for (const Check& c : kChecks) {
    // Carries on after a failure, so one run names every failing primitive.
    if (c.run()) continue;
    if (!failed.empty()) failed += ", ";
    failed += c.name;
  }
  if (failed.empty()) return {};
  return base::Fail("crypto self-test failed: " + failed);
}

}  // namespace ketctl::wg
