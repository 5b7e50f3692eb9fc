// Complete handshakes on one thread, as a responder and its initiators see
// them on the wire: initiation with MACs, MAC check, consumption, response
// with MACs, MAC check, consumption, and both sessions begun. Prints the
// rate; the time is the process's CPU time.
//
//   hsbench [seconds]      (default 3)
//
// The initiators take turns, so no initiation arrives within the flood limit
// of its peer or with a timestamp its peer has already seen.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/wg/device/cookie.h"
#include "internal/wg/device/crypto.h"
#include "internal/wg/device/noise.h"

namespace wg = ketctl::wg;

namespace {

template <typename M>
std::span<uint8_t> AsBytes(M& m) {
  return {reinterpret_cast<uint8_t*>(&m), sizeof m};
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct KeyHash {
  std::size_t operator()(const wg::Key& k) const {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | k[static_cast<std::size_t>(i)];
    return h;
  }
};

// One side of a pair: its identity, table, checker, and its handshake with
// and cookie maker for the other side.
struct End {
  int tag = 0;
  wg::NoiseStaticIdentity identity;
  wg::IndexTable table;
  wg::CookieChecker checker;
  wg::Key pub{};
  wg::Peer* peer() { return reinterpret_cast<wg::Peer*>(&tag); }
  void Init() {
    identity.Set(wg::CryptoGeneratePrivateKey());
    pub = *identity.PublicKey();
    checker.Init(pub);
  }
};

struct Initiator {
  End end;
  std::unique_ptr<wg::NoiseHandshake> hs;        // ours, towards the responder
  std::unique_ptr<wg::CookieMaker> maker;
  std::unique_ptr<wg::NoiseHandshake> their_hs;  // the responder's, towards us
  std::unique_ptr<wg::CookieMaker> their_maker;
};

}  // namespace

int main(int argc, char** argv) {
  if (!wg::CryptoInitEngineOnlyProcess()) {
    std::fprintf(stderr, "cannot initialise OpenSSL\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 3.0;
  // Enough initiators that each one's next turn comes after the timestamp
  // granularity (2^24 ns) has passed, at any plausible rate.
  constexpr int kInitiators = 512;
  const std::array<uint8_t, 4> src_ip{192, 0, 2, 1};

  End responder;
  responder.Init();
  std::vector<std::unique_ptr<Initiator>> inits;
  std::unordered_map<wg::Key, wg::NoiseHandshake*, KeyHash> by_key;
  for (int i = 0; i < kInitiators; ++i) {
    auto in = std::make_unique<Initiator>();
    in->end.Init();
    in->hs = std::make_unique<wg::NoiseHandshake>(in->end.identity, in->end.table, in->end.peer(),
                                                  responder.pub, wg::Key{});
    in->maker = std::make_unique<wg::CookieMaker>(responder.pub);
    in->their_hs = std::make_unique<wg::NoiseHandshake>(responder.identity, responder.table,
                                                        responder.peer(), in->end.pub, wg::Key{});
    in->their_maker = std::make_unique<wg::CookieMaker>(in->end.pub);
    by_key[in->end.pub] = in->their_hs.get();
    inits.push_back(std::move(in));
  }
  auto lookup = [&](const wg::Key& k) -> wg::NoiseHandshake* {
    auto it = by_key.find(k);
    return it == by_key.end() ? nullptr : it->second;
  };

  wg::Clock::time_point t = wg::Clock::now();
  long done = 0, failed = 0;
  const double start = CpuSeconds();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int round = 0; round < 16; ++round) {
      Initiator& in = *inits[static_cast<std::size_t>(done + failed) % kInitiators];
      t += wg::kHandshakeInitiationRate;
      wg::MessageHandshakeInitiation init;
      wg::MessageHandshakeResponse resp;
      bool ok = in.hs->CreateInitiation(init);
      if (ok) {
        in.maker->AddMacs(AsBytes(init), t);
        ok = responder.checker.Validate(AsBytes(init), src_ip, 51820, false, t) !=
                 wg::CookieMacState::kInvalidMac &&
             wg::NoiseConsumeInitiation(init, responder.identity, lookup, t) == in.their_hs.get() &&
             in.their_hs->CreateResponse(resp);
      }
      if (ok) {
        in.their_maker->AddMacs(AsBytes(resp), t);
        auto kp_r = in.their_hs->BeginSession(t);
        ok = kp_r && in.end.checker.Validate(AsBytes(resp), src_ip, 51820, false, t) !=
                         wg::CookieMacState::kInvalidMac &&
             wg::NoiseConsumeResponse(resp, in.end.identity, in.end.table, t) == in.hs.get() &&
             in.hs->BeginSession(t) != nullptr;
        // Both keypairs are dropped here, and their indices with them.
      }
      (ok ? done : failed)++;
    }
    elapsed = CpuSeconds() - start;
  }
  std::printf("%ld handshakes in %.2f s of CPU: %.0f per second", done, elapsed,
              static_cast<double>(done) / elapsed);
  if (failed) std::printf(" (%ld failed)", failed);
  std::printf("\n");
  return failed == 0 ? 0 : 1;
}
