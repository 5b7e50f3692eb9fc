// BLAKE2s (RFC 7693): the hash and its keyed form, with 1 to 32 bytes of
// output and keys of up to 32 bytes. The protocol's HASH, MAC and HMAC are
// built on it in crypto.cpp.
//
// Our own because routers' OpenSSL builds commonly leave BLAKE2 out
// (no-blake2), and libsodium offers only BLAKE2b. Only the handshake and the
// cookie MACs use it, never the data path, so it is plain portable code.
//
// A Blake2s object is one hashing in progress, for one thread at a time; it
// holds no heap memory and wipes its state when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ketctl::wg {

class Blake2s {
 public:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kMaxOutLen = 32;
  static constexpr std::size_t kMaxKeyLen = 32;

  // out_len must be 1..32 and key at most 32 bytes (an empty key is the
  // unkeyed hash); anything else is a programming error and aborts.
  explicit Blake2s(std::size_t out_len = kMaxOutLen, std::span<const uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void Update(std::span<const uint8_t> data);
  // Writes the out_len-byte digest to the front of out (which must hold at
  // least out_len bytes) and wipes the state; the object is spent after.
  void Final(std::span<uint8_t> out);

 private:
  void Compress(const uint8_t* block, bool last);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, kBlockLen> buf_{};
  std::size_t buf_len_ = 0;
  uint64_t counter_ = 0;  // bytes compressed so far (t in the RFC)
  std::size_t out_len_;
};

// One-shot BLAKE2s of data, with out.size() bytes of output (1..32).
void Blake2sHash(std::span<uint8_t> out, std::span<const uint8_t> data,
                 std::span<const uint8_t> key = {});

}  // namespace ketctl::wg
