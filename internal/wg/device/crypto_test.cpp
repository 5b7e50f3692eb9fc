#include "internal/wg/device/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ketctl::wg {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

template <std::size_t N>
std::array<uint8_t, N> HexArray(std::string_view s) {
  auto v = Hex(s);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

Bytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }


// RFC 7748 section 5.2, first vector, and the section 6.1 exchange.
TEST(CryptoTest, X25519KnownAnswers) {
  Key out;
  ASSERT_TRUE(CryptoDh(out,
                       HexArray<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       HexArray<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(out, HexArray<32>("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  const auto alice = HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = HexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alice_pub, bob_pub, s1, s2;
  ASSERT_TRUE(CryptoPublicKey(alice_pub, alice));
  ASSERT_TRUE(CryptoPublicKey(bob_pub, bob));
  EXPECT_EQ(alice_pub, HexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob_pub, HexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(CryptoDh(s1, alice, bob_pub));
  ASSERT_TRUE(CryptoDh(s2, bob, alice_pub));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1, HexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(CryptoTest, X25519RefusesLowOrderPoints) {
  const Key priv = CryptoGeneratePrivateKey();
  Key out;
  Key zero{};
  EXPECT_FALSE(CryptoDh(out, priv, zero));
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(CryptoDh(out, priv, one));
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// RFC 8439 section 2.8.2.
TEST(CryptoTest, ChaCha20Poly1305KnownAnswer) {
  const auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = HexArray<12>("070000004041424344454647");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto want = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> out(kSunscreen.size() + 16);
  ASSERT_TRUE(CryptoAeadSealNonce(out, key, nonce, Str(kSunscreen), ad));
  EXPECT_EQ(out, want);

  std::vector<uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(CryptoAeadOpenNonce(plain, key, nonce, want, ad));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);

  auto forged = want;
  forged[10] ^= 1;
  EXPECT_FALSE(CryptoAeadOpenNonce(plain, key, nonce, forged, ad));
  auto bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_FALSE(CryptoAeadOpenNonce(plain, key, nonce, want, bad_ad));
}

TEST(CryptoTest, CounterNonceIsZerosThenLittleEndianCounter) {
  const Key key = CryptoGeneratePrivateKey();
  const uint64_t counter = 0x0807060504030201;
  const auto nonce = HexArray<12>("000000000102030405060708");
  std::vector<uint8_t> a(kSunscreen.size() + 16), b(a.size());
  ASSERT_TRUE(CryptoAeadSeal(a, key, counter, Str(kSunscreen), {}));
  ASSERT_TRUE(CryptoAeadSealNonce(b, key, nonce, Str(kSunscreen), {}));
  EXPECT_EQ(a, b);

  // In place, and an empty plaintext (a keepalive) is just a tag.
  std::vector<uint8_t> buf(Str(kSunscreen).begin(), Str(kSunscreen).end());
  buf.resize(buf.size() + 16);
  ASSERT_TRUE(CryptoAeadSeal(buf, key, counter, Bytes(buf.data(), kSunscreen.size()), {}));
  EXPECT_EQ(buf, a);
  ASSERT_TRUE(CryptoAeadOpen(buf, key, counter, buf, {}));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + kSunscreen.size()), kSunscreen);

  uint8_t tag[16];
  ASSERT_TRUE(CryptoAeadSeal(tag, key, 7, {}, {}));
  uint8_t none[1];
  EXPECT_TRUE(CryptoAeadOpen(std::span<uint8_t>(none, 0), key, 7, tag, {}));
  EXPECT_FALSE(CryptoAeadOpen(std::span<uint8_t>(none, 0), key, 8, tag, {}));
  EXPECT_FALSE(CryptoAeadOpen(std::span<uint8_t>(none, 0), key, 7, Bytes(tag, 15), {}));
}

// A thread's context keeps the last key and sets only the nonce while the
// key stays: every message must still come out as from a fresh context,
// across key changes and after a forged message fails to open.
TEST(CryptoTest, KeptKeyMatchesFreshContext) {
  const Key k1 = CryptoGeneratePrivateKey(), k2 = CryptoGeneratePrivateKey();
  struct Step {
    const Key* key;
    uint64_t counter;
    bool forge;
  };
  const Step steps[] = {{&k1, 0, false}, {&k1, 1, false}, {&k1, 2, true},  {&k1, 3, false},
                        {&k2, 3, false}, {&k1, 4, false}, {&k1, 4, false}, {&k2, 9, true}};
  const Bytes plain = Str(kSunscreen);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.counter);
    std::vector<uint8_t> fresh(plain.size() + 16);
    bool fresh_ok = false;
    std::thread([&] { fresh_ok = CryptoAeadSeal(fresh, *s.key, s.counter, plain, {}); }).join();
    ASSERT_TRUE(fresh_ok);
    std::vector<uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE(CryptoAeadSeal(sealed, *s.key, s.counter, plain, {}));
    EXPECT_EQ(sealed, fresh);
    if (s.forge) sealed[3] ^= 1;
    std::vector<uint8_t> opened(plain.size());
    EXPECT_EQ(CryptoAeadOpen(opened, *s.key, s.counter, sealed, {}), !s.forge);
    if (!s.forge) {
      EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
    }
  }
}

// draft-irtf-cfrg-xchacha, section 2.2.1 (HChaCha20) and A.3.1.
TEST(CryptoTest, XChaCha20KnownAnswers) {
  Key sub;
  CryptoHChaCha20(sub, HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                  HexArray<16>("000000090000004a0000000031415927"));
  EXPECT_EQ(sub, HexArray<32>("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));

  const auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = HexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto want = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> out(kSunscreen.size() + 16);
  ASSERT_TRUE(CryptoXAeadSeal(out, key, nonce, Str(kSunscreen), ad));
  EXPECT_EQ(out, want);
  std::vector<uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(CryptoXAeadOpen(plain, key, nonce, want, ad));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
  auto forged = want;
  forged.back() ^= 0x80;
  EXPECT_FALSE(CryptoXAeadOpen(plain, key, nonce, forged, ad));
}

// RFC 7693 appendix B; the parts are hashed as one concatenation.
TEST(CryptoTest, Blake2sKnownAnswer) {
  Hash h;
  CryptoHash(h, {Str("abc")});
  EXPECT_EQ(h, HexArray<32>("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  Hash split;
  CryptoHash(split, {Str("a"), Str(""), Str("bc")});
  EXPECT_EQ(split, h);
}

// HMAC over BLAKE2s built by hand from the hash (64-byte block), as the
// protocol defines it; CryptoHmac must agree, for short and long keys.
TEST(CryptoTest, HmacIsHmacOverBlake2s) {
  for (std::size_t key_len : {std::size_t{32}, std::size_t{64}, std::size_t{100}}) {
    std::vector<uint8_t> key(key_len);
    for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::array<uint8_t, 64> block{};
    if (key_len > 64) {
      Hash kh;
      CryptoHash(kh, {key});
      std::copy(kh.begin(), kh.end(), block.begin());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<uint8_t, 64> ipad, opad;
    for (int i = 0; i < 64; ++i) {
      ipad[i] = block[i] ^ 0x36;
      opad[i] = block[i] ^ 0x5c;
    }
    Hash inner, want, got;
    CryptoHash(inner, {ipad, Str("message")});
    CryptoHash(want, {opad, inner});
    CryptoHmac(got, key, {Str("mess"), Str("age")});
    EXPECT_EQ(got, want) << "key length " << key_len;
  }
}

TEST(CryptoTest, KdfChainsHmacs) {
  Hash ck;
  CryptoHash(ck, {Str("chaining key")});
  const auto input = Str("input");
  Hash t0, w1, w2, w3;
  const uint8_t one = 1, two = 2, three = 3;
  CryptoHmac(t0, ck, {input});
  CryptoHmac(w1, t0, {Bytes(&one, 1)});
  CryptoHmac(w2, t0, {w1, Bytes(&two, 1)});
  CryptoHmac(w3, t0, {w2, Bytes(&three, 1)});

  Hash a1, b1, b2, c1, c2, c3;
  CryptoKdf1(a1, ck, input);
  CryptoKdf2(b1, b2, ck, input);
  CryptoKdf3(c1, c2, c3, ck, input);
  EXPECT_EQ(a1, w1);
  EXPECT_EQ(b1, w1);
  EXPECT_EQ(b2, w2);
  EXPECT_EQ(c1, w1);
  EXPECT_EQ(c2, w2);
  EXPECT_EQ(c3, w3);
}

TEST(CryptoTest, MacIsKeyedAndSixteenBytes) {
  Mac a, b, c;
  const auto k1 = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto k2 = k1;
  k2[31] ^= 1;
  CryptoMac(a, k1, {Str("abc")});
  CryptoMac(b, k1, {Str("ab"), Str("c")});
  CryptoMac(c, k2, {Str("abc")});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_FALSE(CryptoIsZero(a));
}

TEST(CryptoTest, KeyText) {
  const auto k = HexArray<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const auto hex = CryptoKeyToHex(k);
  EXPECT_EQ(std::string(hex.data(), hex.size()),
            "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const auto b64 = CryptoKeyToBase64(k);
  EXPECT_EQ(std::string(b64.data(), b64.size()), "5ttoZ1gwMNs1lMGkJLFffHJmJOwmszU7EKkDptCrHEw=");
}

TEST(CryptoTest, ContextsArePerThread) {
  // Two threads hashing at once must not disturb each other's contexts.
  Hash want;
  CryptoHash(want, {Str("abc")});
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Hash h;
        CryptoHash(h, {Str("abc")});
        if (h != want) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A configuration file that asks for FIPS-approved algorithms only: with it
// OpenSSL finds none of the protocol's. Each case runs in a fresh process
// (the choice is made once per process) that writes that file, names it as
// OPENSSL_CONF, calls body and removes the file again; body's value is the
// exit status.
template <typename Body>
[[noreturn]] void WithFipsOnlyConfig(Body body) {
  const std::string conf = testing::TempDir() + "crypto_test_fips_" + std::to_string(getpid()) + ".cnf";
  {
    std::ofstream f(conf);
    f << "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\ndefault_properties = fips=yes\n";
  }
  setenv("OPENSSL_CONF", conf.c_str(), 1);
  const int code = body();
  std::remove(conf.c_str());
  std::_Exit(code);
}

TEST(CryptoTest, EngineOnlyProcessReadsNoConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto seal_in_child = [](bool engine_only) {
    WithFipsOnlyConfig([&] {
      if (engine_only && !CryptoInitEngineOnlyProcess()) return 2;
      // OpenSSL's first use reads the file if it is to be read at all.
      uint8_t tag[kAuthTagLen];
      return CryptoAeadSeal(tag, Key{}, 0, {}, {}) ? 0 : 1;
    });
  };
  EXPECT_EXIT(seal_in_child(true), testing::ExitedWithCode(0), "");
  // The same process without the call reads the file and cannot seal.
  EXPECT_EXIT(seal_in_child(false), testing::ExitedWithCode(1), "");
}

TEST(CryptoTest, SelfTestPasses) {
  const auto st = CryptoSelfTest();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// Where OpenSSL offers none of its algorithms (not even its random
// source), the self-test names exactly the primitives taken from it; our
// BLAKE2s and libsodium's HChaCha20 do not depend on it, but XChaCha20
// seals with OpenSSL's ChaCha20-Poly1305. The death test's child runs this
// test again from the start, so nothing may touch OpenSSL before the
// configuration is in place.
TEST(CryptoTest, SelfTestNamesWhatIsMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WithFipsOnlyConfig([] {
                const auto st = CryptoSelfTest();
                std::fprintf(stderr, "%s\n", st ? "passed" : st.error().message().c_str());
                return st ? 0 : 1;
              }),
              testing::ExitedWithCode(1),
              "^crypto self-test failed: random, x25519, chacha20-poly1305, xchacha20-poly1305\n$");
}

}  // namespace
}  // namespace ketctl::wg
