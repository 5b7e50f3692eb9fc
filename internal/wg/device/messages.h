// Every protocol constant and wire layout of WireGuard in one place.
//
// The message structs are exact byte images of the wire format (alignment 1,
// little-endian integer fields behind accessors), so a received datagram can
// be copied into one with memcpy and a struct can be sent as it is.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ketctl::wg {

// --- Sizes of keys and primitives -----------------------------------------
inline constexpr std::size_t kKeyLen = 32;        // X25519 keys, symmetric keys, psk
inline constexpr std::size_t kHashLen = 32;       // BLAKE2s-256
inline constexpr std::size_t kAuthTagLen = 16;    // Poly1305
inline constexpr std::size_t kTimestampLen = 12;  // TAI64N
inline constexpr std::size_t kCookieLen = 16;     // keyed BLAKE2s-128
inline constexpr std::size_t kCookieNonceLen = 24;  // XChaCha20

// --- Noise labels -----------------------------------------------------------
inline constexpr std::string_view kHandshakeName = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifierName = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// --- Counters and timers ----------------------------------------------------
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
// How long the device stays under load after its handshake queue was last long.
inline constexpr std::chrono::seconds kUnderLoadAfterTime{1};
// A cookie is trusted a little less long than the peer keeps its secret, so
// one made just before the peer rotates is not sent after it.
inline constexpr std::chrono::seconds kCookieSecretLatency{5};
// Initiations from one peer closer together than this are dropped (flood guard).
inline constexpr std::chrono::milliseconds kHandshakeInitiationRate{1000 / 50};
inline constexpr unsigned kMaxTimerHandshakes = 90 / 5;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
inline constexpr unsigned kMaxPeers = 1u << 20;
inline constexpr unsigned kMaxAllowedIps = 1u << 20;

// Replay window: 8192 bits of which one 64-bit word is the moving edge.
inline constexpr unsigned kCounterBitsTotal = 8192;
inline constexpr unsigned kCounterWindowSize = kCounterBitsTotal - 64;

// --- Message types and sizes -------------------------------------------------
enum class MessageType : uint8_t {
  kInvalid = 0,
  kHandshakeInitiation = 1,
  kHandshakeResponse = 2,
  kHandshakeCookie = 3,
  kData = 4,
};

inline constexpr std::size_t kMessageInitiationSize = 148;
inline constexpr std::size_t kMessageResponseSize = 92;
inline constexpr std::size_t kMessageCookieReplySize = 64;
inline constexpr std::size_t kMessageDataHeaderSize = 16;  // type, reserved, receiver, counter
inline constexpr std::size_t kMessageDataMinSize = kMessageDataHeaderSize + kAuthTagLen;  // keepalive
inline constexpr std::size_t kMessagePaddingMultiple = 16;
// Largest datagram we build or accept: an IP packet of at most 65535 bytes,
// padded, with header and tag.
inline constexpr std::size_t kMessageMaxSize = 65535 + kMessagePaddingMultiple + kMessageDataMinSize;

// --- Wire images ---------------------------------------------------------------
// A little-endian 32- or 64-bit field stored as bytes (alignment 1).
struct Le32 {
  uint8_t b[4];
  constexpr uint32_t get() const {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  constexpr void set(uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
};
struct Le64 {
  uint8_t b[8];
  constexpr uint64_t get() const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }
  constexpr void set(uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

// Four bytes opening every message: the type and three zero bytes.
struct MessageHeader {
  Le32 type;  // MessageType in the low byte, the rest zero
};

struct MessageMacs {
  uint8_t mac1[kCookieLen];
  uint8_t mac2[kCookieLen];
};

struct MessageHandshakeInitiation {
  MessageHeader header;
  Le32 sender_index;
  uint8_t unencrypted_ephemeral[kKeyLen];
  uint8_t encrypted_static[kKeyLen + kAuthTagLen];
  uint8_t encrypted_timestamp[kTimestampLen + kAuthTagLen];
  MessageMacs macs;
};

struct MessageHandshakeResponse {
  MessageHeader header;
  Le32 sender_index;
  Le32 receiver_index;
  uint8_t unencrypted_ephemeral[kKeyLen];
  uint8_t encrypted_nothing[kAuthTagLen];
  MessageMacs macs;
};

struct MessageHandshakeCookie {
  MessageHeader header;
  Le32 receiver_index;
  uint8_t nonce[kCookieNonceLen];
  uint8_t encrypted_cookie[kCookieLen + kAuthTagLen];
};

// Followed by the encrypted, padded packet and its tag.
struct MessageData {
  MessageHeader header;
  Le32 key_idx;  // the receiver's index
  Le64 counter;
};

static_assert(sizeof(MessageHandshakeInitiation) == kMessageInitiationSize);
static_assert(sizeof(MessageHandshakeResponse) == kMessageResponseSize);
static_assert(sizeof(MessageHandshakeCookie) == kMessageCookieReplySize);
static_assert(sizeof(MessageData) == kMessageDataHeaderSize);
static_assert(alignof(MessageHandshakeInitiation) == 1 && alignof(MessageData) == 1);

// Offsets of the MACs inside a handshake message: MAC1 covers everything
// before it, MAC2 everything before MAC2.
template <typename Message>
constexpr std::size_t MessageMac1Offset() {
  return sizeof(Message) - sizeof(MessageMacs);
}
template <typename Message>
constexpr std::size_t MessageMac2Offset() {
  return sizeof(Message) - kCookieLen;
}

// The type of a datagram when its size fits that type exactly (data: at
// least the minimum), kInvalid otherwise. The reserved bytes must be zero.
constexpr MessageType MessageDetermineType(const uint8_t* data, std::size_t len) {
  if (len < sizeof(MessageHeader) || data[1] != 0 || data[2] != 0 || data[3] != 0) {
    return MessageType::kInvalid;
  }
  switch (static_cast<MessageType>(data[0])) {
    case MessageType::kHandshakeInitiation:
      return len == kMessageInitiationSize ? MessageType::kHandshakeInitiation : MessageType::kInvalid;
    case MessageType::kHandshakeResponse:
      return len == kMessageResponseSize ? MessageType::kHandshakeResponse : MessageType::kInvalid;
    case MessageType::kHandshakeCookie:
      return len == kMessageCookieReplySize ? MessageType::kHandshakeCookie : MessageType::kInvalid;
    case MessageType::kData:
      return len >= kMessageDataMinSize ? MessageType::kData : MessageType::kInvalid;
    default:
      return MessageType::kInvalid;
  }
}

// The length of a packet after padding to a multiple of 16, never above the MTU
// (a packet already larger than the MTU is not padded).
constexpr std::size_t MessagePaddedLength(std::size_t plain_len, std::size_t mtu) {
  std::size_t padded = (plain_len + kMessagePaddingMultiple - 1) & ~(kMessagePaddingMultiple - 1);
  if (mtu != 0 && plain_len <= mtu && padded > mtu) padded = mtu;
  if (padded < plain_len) padded = plain_len;
  return padded;
}

// Size of the datagram carrying a packet of plain_len bytes.
constexpr std::size_t MessageDataLength(std::size_t plain_len, std::size_t mtu) {
  return kMessageDataHeaderSize + MessagePaddedLength(plain_len, mtu) + kAuthTagLen;
}

}  // namespace ketctl::wg
