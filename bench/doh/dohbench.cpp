// Our side of the DoH benchmark: the forwarder as the session runner starts
// it, on a thread of its own, until SIGTERM or SIGINT; exit status 0 after a
// signal, 1 when the forwarder cannot start.
//
//   dohbench LISTEN_ADDR DOH_URL [CA_FILE]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <future>
#include <thread>

#include "internal/doh/server.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: dohbench LISTEN_ADDR DOH_URL [CA_FILE]\n");
    return 2;
  }
  // Signals are taken by sigwait on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto url = ketctl::doh::URL::Parse(argv[2]);
  if (!url) {
    std::fprintf(stderr, "dohbench: %s\n", url.error().message().c_str());
    return 2;
  }
  ketctl::doh::Server server = ketctl::doh::NewServer(argv[1], std::move(*url));
  if (argc == 4) server.HTTP.ca_file = argv[3];
  std::promise<ketctl::base::Status> result;
  auto done = result.get_future();
  std::jthread forwarder([&](std::stop_token st) {
    result.set_value(server.Run(st));
    // Its own error ends the wait below as a signal would.
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&set, &sig);
  forwarder.request_stop();
  forwarder.join();
  const auto st = done.get();
  if (!st && !st.error().same(ketctl::base::Canceled())) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
