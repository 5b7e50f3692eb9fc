/*
 * Computes a BLAKE2s digest piece by piece. The constructor mixes the digest and key lengths into
 * h_ and queues a key as the first block, Update compresses full blocks but holds back the latest
 * one, and Final pads that block and compresses it with the last-block flag. counter_ must already
 * include a block's bytes when Compress runs, so each caller adds them first. An object serves one
 * message: any number of Update calls, then one Final.
 */
#include "internal/wg/device/blake2s.h"

#include <cstdlib>
#include <cstring>

#include "internal/wg/device/crypto.h"

namespace ketctl::wg {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Each row is a permutation of 0 to 15, so a round uses every message word exactly once.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must be 1 to 31, because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads little-endian on any host and at any alignment: bytes 1, 2, 3, 4 give 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Additions wrap modulo 2^32 by design, and each step uses the result of the one before, so the
// order is fixed.
inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

}  // namespace

Blake2s::Blake2s(std::size_t out_len, std::span<const uint8_t> key) : h_(kIv), out_len_(out_len) {
  // The limits also keep each length within its own byte of the word mixed in below: a 32-byte
  // digest with a 32-byte key gives 0x01012020.
  if (out_len == 0 || out_len > kMaxOutLen || key.size() > kMaxKeyLen) std::abort();
  // Parameter block: digest length, key length, fanout 1, depth 1.
  h_[0] ^= 0x01010000u ^ static_cast<uint32_t>(key.size() << 8) ^ static_cast<uint32_t>(out_len);
  if (!key.empty()) {
    // The key, zero-padded, is the first block; it is compressed only once
    // more input (or Final) shows whether it is the last.
    std::memcpy(buf_.data(), key.data(), key.size());
    // A short key counts as a full block; buf_ starts zeroed, which supplies the padding.
    buf_len_ = kBlockLen;
  }
}

Blake2s::~Blake2s() {
  CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h_.data()), sizeof h_));
  CryptoZero(buf_);
}

void Blake2s::Compress(const uint8_t* block, bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[static_cast<std::size_t>(i)];
    v[i + 8] = kIv[static_cast<std::size_t>(i)];
  }
  v[12] ^= static_cast<uint32_t>(counter_);
  v[13] ^= static_cast<uint32_t>(counter_ >> 32);
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    // These four calls mix the columns of the 4 by 4 state, the next four its diagonals. Within
    // each group the calls touch separate words.
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[static_cast<std::size_t>(i)] ^= v[i] ^ v[i + 8];
  // The message words may be a key or a secret being hashed.
  CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(m), sizeof m));
  CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(v), sizeof v));
}

void Blake2s::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // Besides sparing memcpy a possibly null pointer, this keeps an empty update from flushing a
  // full buffer that may be the last block.
  if (n == 0) return;
  // A full buffer is compressed only when more input follows: the last
  // block must carry the final flag.
  if (buf_len_ == kBlockLen || buf_len_ + n > kBlockLen) {
    // With 10 bytes buffered and 150 arriving, 54 fill the first block, one more block is
    // compressed directly and 32 bytes stay buffered. After a key, fill is 0.
    const std::size_t fill = kBlockLen - buf_len_;
    std::memcpy(buf_.data() + buf_len_, p, fill);
    p += fill;
    n -= fill;
    counter_ += kBlockLen;
    Compress(buf_.data(), false);
    buf_len_ = 0;
    // Strictly greater, so a remainder of exactly 64 bytes stays buffered for Final.
    while (n > kBlockLen) {
      counter_ += kBlockLen;
      Compress(p, false);
      p += kBlockLen;
      n -= kBlockLen;
    }
  }
  std::memcpy(buf_.data() + buf_len_, p, n);
  buf_len_ += n;
}

void Blake2s::Final(std::span<uint8_t> out) {
  if (out.size() < out_len_) std::abort();
  // Counts message bytes only, so it comes before the padding: a 3-byte unkeyed message gives 3,
  // not 64.
  counter_ += buf_len_;
  // The tail may still hold bytes of an earlier block, which would change the digest.
  std::memset(buf_.data() + buf_len_, 0, kBlockLen - buf_len_);
  Compress(buf_.data(), true);
  uint8_t digest[kMaxOutLen];
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
  }
  // Goes through a full-size buffer because out_len_ need not be a multiple of 4.
  std::memcpy(out.data(), digest, out_len_);
  CryptoZero(std::span<uint8_t>(digest, sizeof digest));
  CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h_.data()), sizeof h_));
  CryptoZero(buf_);
  buf_len_ = 0;
}

void Blake2sHash(std::span<uint8_t> out, std::span<const uint8_t> data, std::span<const uint8_t> key) {
  // The output size is part of the hash, so a 16-byte result is not the front half of the 32-byte
  // one.
  Blake2s b(out.size(), key);
  b.Update(data);
  b.Final(out);
}

}  // namespace ketctl::wg
