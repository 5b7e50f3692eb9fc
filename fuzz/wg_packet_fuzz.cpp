// Arbitrary bytes as a datagram arriving at a WireGuard device that has one
// peer with a live session: every handshake and data path must drop what it
// cannot authenticate without harm, and nothing unauthenticated may change
// the session.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/wg/device/cookie.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/noise.h"

namespace wg = ketctl::wg;

namespace {

// Both ends of one session. The handshakes are declared after the tables they are given, so they
// are destroyed first.
struct World {
  wg::NoiseStaticIdentity us, them;
  wg::IndexTable table, their_table;
  wg::CookieChecker checker;
  std::unique_ptr<wg::NoiseHandshake> hs, their_hs;
  std::unique_ptr<wg::CookieMaker> maker;
  std::shared_ptr<wg::Keypair> kp;
  // Only its address is used, as a distinct non-null Peer pointer; no Peer lives there, so nothing
  // may dereference it.
  int tag = 0;

  World() {
    wg::Key a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    us.Set(a);
    them.Set(b);
    checker.Init(us.PublicKey());
    auto* peer = reinterpret_cast<wg::Peer*>(&tag);
    hs = std::make_unique<wg::NoiseHandshake>(us, table, peer, *them.PublicKey(), wg::Key{});
    their_hs = std::make_unique<wg::NoiseHandshake>(them, their_table, peer, *us.PublicKey(), wg::Key{});
    maker = std::make_unique<wg::CookieMaker>(*them.PublicKey());
    // A real session: we initiate, they answer.
    const auto now = wg::Clock::now();
    wg::MessageHandshakeInitiation init;
    wg::MessageHandshakeResponse resp;
    auto lookup = [this](const wg::Key&) { return their_hs.get(); };
    // Each step needs the message or state left by the one before, so the order is fixed and the
    // first failure stops the chain.
    if (!hs->CreateInitiation(init) || !wg::NoiseConsumeInitiation(init, them, lookup, now) ||
        !their_hs->CreateResponse(resp) || !their_hs->BeginSession(now) ||
        !wg::NoiseConsumeResponse(resp, us, table, now)) {
      __builtin_trap();
    }
    kp = hs->BeginSession(now);
    if (!kp) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept, so the handshake runs once and state carries over from one
  // input to the next.
  static World w;
  const auto now = wg::Clock::now();
  const std::uint8_t ip[4] = {192, 0, 2, 1};
  std::vector<std::uint8_t> msg(data, data + size);
  // Let inputs address the live session by its index.
  if (size >= 8 && data[0] == 4) {
    // The index fills bytes 4 to 7, hence the minimum size of 8. Without this, arbitrary bytes
    // would rarely get past the table lookup below.
    wg::Le32 idx;
    idx.set(w.kp->local_index);
    std::memcpy(msg.data() + 4, idx.b, 4);
  }
  const wg::Key send_before = w.kp->sending_key;

  // The cases copy whole structs without checking the length themselves, so they rely on a type
  // being returned only for a long enough message.
  switch (wg::MessageDetermineType(msg.data(), msg.size())) {
    case wg::MessageType::kHandshakeInitiation: {
      // The low bit of byte 4 lets the input choose the flag; only an invalid MAC stops here.
      if (w.checker.Validate(msg, ip, 1, data[4] & 1, now) == wg::CookieMacState::kInvalidMac) break;
      wg::MessageHandshakeInitiation m;
      std::memcpy(&m, msg.data(), sizeof m);
      // No peer is ever found, so even a well-formed initiation must yield no handshake.
      auto lookup = [](const wg::Key&) -> wg::NoiseHandshake* { return nullptr; };
      if (wg::NoiseConsumeInitiation(m, w.us, lookup, now) != nullptr) __builtin_trap();
      wg::MessageHandshakeCookie reply;
      w.checker.CreateReply(reply, msg, m.sender_index.get(), ip, 1, now);
      break;
    }
    case wg::MessageType::kHandshakeResponse: {
      wg::MessageHandshakeResponse m;
      std::memcpy(&m, msg.data(), sizeof m);
      // The only initiation was already answered in World's constructor, so no further response
      // may be accepted.
      if (wg::NoiseConsumeResponse(m, w.us, w.table, now) != nullptr) __builtin_trap();
      break;
    }
    case wg::MessageType::kHandshakeCookie: {
      wg::MessageHandshakeCookie m;
      std::memcpy(&m, msg.data(), sizeof m);
      if (w.maker->ConsumeReply(m, now)) __builtin_trap();
      break;
    }
    case wg::MessageType::kData: {
      wg::MessageData hdr;
      std::memcpy(&hdr, msg.data(), sizeof hdr);
      auto found = w.table.LookupKeypair(hdr.key_idx.get());
      if (!found) break;
      std::vector<std::uint8_t> plain(msg.size());
      std::uint64_t counter = 0;
      auto n = wg::KeypairOpen(*found->first, msg, plain, &counter, now);
      if (n) __builtin_trap();  // nobody but us holds the key
      // Opening failed, so these are arbitrary bytes after the 16-byte header; the result is
      // dropped because only the length parsing is exercised.
      wg::KeypairInnerPacketLength(std::span<const std::uint8_t>(msg).subspan(16));
      break;
    }
    default:
      break;
  }
  if (w.kp->sending_key != send_before) __builtin_trap();
  return 0;
}
