// Runs the tunnel engine the way the session runner does: Start with an MTU
// and a UAPI text (read from standard input), then wait for SIGINT or
// SIGTERM and Close. Prints "up" once the device is running. The process
// runs nothing but the engine, so OpenSSL is set up for that alone.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/wg/wg.h"
#include "internal/wg/device/crypto.h"

int main(int argc, char** argv) {
  if (!ketctl::wg::CryptoInitEngineOnlyProcess()) {
    std::fprintf(stderr, "cannot initialise OpenSSL\n");
    return 1;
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
