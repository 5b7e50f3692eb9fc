// Our BLAKE2s against published answers and against an independent
// implementation, Python's hashlib, over random lengths, keys, output sizes
// and ways of cutting the input into updates.
#include "internal/wg/device/blake2s.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wg/device/crypto.h"

namespace ketctl::wg {
namespace {

std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Digest(std::span<const uint8_t> data, std::span<const uint8_t> key = {},
                   std::size_t out_len = 32) {
  std::vector<uint8_t> out(out_len);
  Blake2sHash(out, data, key);
  return ToHex(out);
}

// RFC 7693 appendix B, the BLAKE2 reference's keyed answers for the key
// 00..1f and the inputs 00..(n-1), and the protocol's initial chaining key
// and hash (HASH(construction), HASH(ck || identifier)).
TEST(Blake2sTest, PublishedAnswers) {
  EXPECT_EQ(Digest(Text("abc")), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Digest({}), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

  std::vector<uint8_t> seq(256);
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i);
  const std::span<const uint8_t> key(seq.data(), 32);
  struct {
    std::size_t len;
    std::string_view want;
  } const keyed[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  for (const auto& c : keyed) {
    EXPECT_EQ(Digest(std::span<const uint8_t>(seq.data(), c.len), key), c.want) << "length " << c.len;
  }

  Hash ck, h;
  CryptoHash(ck, {Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  CryptoHash(h, {ck, Text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  EXPECT_EQ(ToHex(ck), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(ToHex(h), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// Runs the Python script on the lines of cases (one case per line) and
// returns its output, one digest per line.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& cases) {
  const std::string dir = testing::TempDir();
  const std::string in = dir + "blake2s_cases_" + std::to_string(getpid()) + ".txt";
  const std::string py = dir + "blake2s_check_" + std::to_string(getpid()) + ".py";
  {
    std::ofstream f(in);
    for (const auto& c : cases) f << c << '\n';
    std::ofstream p(py);
    p << script;
  }
  std::vector<std::string> out;
  const std::string cmd = "python3 " + py + " " + in;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out.push_back(s);
    }
    EXPECT_EQ(pclose(f), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  std::remove(in.c_str());
  std::remove(py.c_str());
  return out;
}

constexpr std::string_view kScript = R"(import hashlib, hmac, sys
for line in open(sys.argv[1]):
    kind, key, msg, n = line.split()
    key = bytes.fromhex(key.strip('-'))
    msg = bytes.fromhex(msg.strip('-'))
    if kind == 'h':
        print(hashlib.blake2s(msg, key=key, digest_size=int(n)).hexdigest())
    else:
        print(hmac.new(key, msg, hashlib.blake2s).hexdigest())
)";

// Lengths cluster around the 64-byte block edges, where buffering goes
// wrong; each input is fed in random pieces, empty ones included.
TEST(Blake2sTest, AgreesWithPythonHashlib) {
  std::mt19937 rng(7693);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  auto bytes = [&](std::size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& c : b) c = static_cast<uint8_t>(pick(0, 255));
    return b;
  };
  auto field = [](const std::vector<uint8_t>& b) { return b.empty() ? std::string("-") : ToHex(b); };

  std::vector<std::string> cases, ours;
  for (int i = 0; i < 600; ++i) {
    const std::size_t edge = 64 * pick(0, 4);
    const std::size_t len = i % 3 == 0 ? pick(0, 1000) : edge + pick(0, 2) - std::min<std::size_t>(edge, 1);
    const auto msg = bytes(len);
    const std::size_t key_len = i % 4 == 0 ? 0 : pick(1, 32);
    const auto key = bytes(key_len);
    if (i % 5 == 4) {
      // HMAC over BLAKE2s, keys shorter and longer than a block.
      const auto hkey = bytes(pick(0, 130));
      Hash got;
      std::size_t cut = pick(0, msg.size());
      CryptoHmac(got, hkey, {std::span(msg).first(cut), std::span(msg).subspan(cut)});
      cases.push_back("m " + field(hkey) + " " + field(msg) + " 32");
      ours.push_back(ToHex(got));
      continue;
    }
    const std::size_t out_len = i % 2 == 0 ? 32 : pick(1, 32);
    Blake2s b(out_len, key);
    std::size_t done = 0;
    while (done < msg.size()) {
      const std::size_t piece = std::min(msg.size() - done, pick(0, 130));
      b.Update(std::span(msg).subspan(done, piece));
      done += piece;
    }
    std::vector<uint8_t> out(out_len);
    b.Final(out);
    cases.push_back("h " + field(key) + " " + field(msg) + " " + std::to_string(out_len));
    ours.push_back(ToHex(out));
  }
  const auto theirs = RunPython(std::string(kScript), cases);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << cases[i];
}

// The protocol's MAC is keyed BLAKE2s with 16 bytes out, which is not the
// 32-byte digest cut short: the length is part of the parameters.
TEST(Blake2sTest, OutputLengthIsAParameter) {
  const Key key{1, 2, 3};
  Mac mac;
  CryptoMac(mac, key, {Text("abc")});
  EXPECT_EQ(ToHex(mac), Digest(Text("abc"), key, 16));
  EXPECT_NE(ToHex(mac), Digest(Text("abc"), key).substr(0, 32));
}

}  // namespace
}  // namespace ketctl::wg
