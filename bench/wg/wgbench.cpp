// Runs the tunnel engine the way the session runner does: Start with an MTU
// and a UAPI text (read from standard input), then wait for SIGINT or
// SIGTERM and Close. Prints "up" once the device is running. The process
// runs nothing but the engine, so OpenSSL is set up for that alone.
//
// `wgbench cipher [bytes]` instead prints the GB/s of the engine's own
// seal of one packet of that size (1420 by default) on one thread, as
// the data path calls it: a nonce, a one-time key and a tag per packet,
// which a streaming figure such as `openssl speed`'s leaves out.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/wg/wg.h"
#include "internal/wg/device/crypto.h"

namespace {

int CipherRate(std::size_t bytes) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> buf(bytes + ketctl::wg::kAuthTagLen);
  ketctl::wg::Key key{};
  key[0] = 1;
  std::uint64_t counter = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  // A second of sealing, in rounds of a thousand packets between clock reads.
  while (elapsed < std::chrono::seconds(1)) {
    for (int i = 0; i < 1000; ++i) {
      if (!ketctl::wg::CryptoAeadSeal(buf, key, counter++, ketctl::wg::Bytes(buf.data(), bytes), {})) {
        std::fprintf(stderr, "seal failed\n");
        return 1;
      }
    }
    elapsed = Clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%.2f\n", static_cast<double>(counter) * static_cast<double>(bytes) / seconds / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ketctl::wg::CryptoInitEngineOnlyProcess()) {
    std::fprintf(stderr, "cannot initialise OpenSSL\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "cipher") == 0) {
    return CipherRate(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1420);
  }
  const std::int64_t mtu = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1420;
  const std::string uapi((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto engine = ketctl::wg::Start(mtu, uapi);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  std::printf("up\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*engine)->Close();
  return 0;
}
