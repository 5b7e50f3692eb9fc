// Arbitrary packets arriving on a live session, past decryption: the input
// is a list of (counter, packet) records that are sealed with the session's
// key, so every one authenticates and reaches what the receive path does
// next: the replay window, the inner packet's length and the allowed-IPs
// check of its source. No counter is accepted twice, none from behind the
// window, an inner length never exceeds what was decrypted, and only a
// source inside the peer's networks is let through.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "internal/wg/device/allowedips.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/messages.h"
#include "internal/wg/device/replay.h"

namespace wg = ketctl::wg;

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The peer owns 10.0.0.0/24 and fd00::/64; other sources belong to nobody.
bool Allowed(const std::uint8_t* ip, std::size_t len) {
  if (len >= 20 && ip[0] >> 4 == 4) return ip[12] == 10 && ip[13] == 0 && ip[14] == 0;
  if (len >= 40 && ip[0] >> 4 == 6) {
    static const std::uint8_t kNet[8] = {0xfd, 0, 0, 0, 0, 0, 0, 0};
    return std::memcmp(ip + 8, kNet, 8) == 0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int tag = 0;
  auto* peer = reinterpret_cast<wg::Peer*>(&tag);
  wg::AllowedIps table;
  table.Insert(*wg::IpPrefix::Parse("10.0.0.0/24"), peer);
  table.Insert(*wg::IpPrefix::Parse("fd00::/64"), peer);

  const auto now = wg::Clock::now();
  wg::Keypair kp;
  kp.sending_key.fill(0x5a);
  kp.receiving_key = kp.sending_key;  // one key both ways: we seal what we open
  kp.birthdate = now;
  kp.sending_valid = kp.receiving_valid = true;

  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  std::vector<std::uint8_t> msg, plain;
  // Records: counter step (2 bytes, signed, so counters move back too),
  // packet length (2 bytes), packet.
  std::uint64_t counter = 0;
  std::size_t at = 0;
  while (size - at >= 4) {
    const auto step = static_cast<std::int16_t>(Get16(data + at));
    std::size_t len = Get16(data + at + 2) % 1500;
    at += 4;
    len = std::min(len, size - at);
    const std::uint8_t* packet = data + at;
    at += len;
    counter = static_cast<std::uint64_t>(static_cast<std::int64_t>(counter) + step);
    if (counter > 1u << 20) counter = 0;

    msg.assign(wg::MessageDataLength(len, 1420), 0);
    const std::size_t n = wg::KeypairSeal(kp, counter, wg::Bytes(packet, len), 1420, msg);
    if (n == 0) __builtin_trap();
    plain.assign(n, 0);
    std::uint64_t got = 0;
    auto opened = wg::KeypairOpen(kp, wg::Bytes(msg.data(), n), plain, &got, now);
    if (!opened || got != counter || *opened < len) __builtin_trap();
    if (std::memcmp(plain.data(), packet, len) != 0) __builtin_trap();

    const bool fresh = wg::KeypairValidateCounter(kp, counter);
    if (fresh) {
      if (!accepted.insert(counter).second) __builtin_trap();  // a replay let through
      if (!accepted.empty() && highest > counter && highest - counter > wg::kCounterWindowSize) {
        __builtin_trap();  // from behind the window
      }
      highest = std::max(highest, counter);
    } else if (accepted.count(counter) == 0 && counter + wg::kCounterWindowSize >= highest + 64) {
      // Refused though never seen and well inside the window.
      __builtin_trap();
    }
    if (!fresh || *opened == 0) continue;

    auto inner = wg::KeypairInnerPacketLength(wg::Bytes(plain.data(), *opened));
    if (!inner || *inner == 0) continue;
    if (*inner > *opened) __builtin_trap();
    const bool let_through = table.LookupSrc(wg::Bytes(plain.data(), *inner)) == peer;
    if (let_through != Allowed(plain.data(), *inner)) __builtin_trap();
  }
  return 0;
}
