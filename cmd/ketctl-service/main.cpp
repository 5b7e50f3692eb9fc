// ketctl-service: procd's instance for /etc/init.d/ketctl and the init
// script's helpers (internal/service/service.h says what each does).
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/service/service.h"

namespace {

// Gives 2 back so that main can return the call itself as the exit status.
int usage() {
  std::fputs("usage: ketctl-service run|stop|dns-off|guard-on|guard-off|wan-changed IFACE|migrate\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ketctl::service;
  if (argc < 2) return usage();
  // Must follow the argc check: without arguments argv[1] is null, which a string_view cannot be
  // built from.
  const std::string_view cmd = argv[1];
  if (cmd == "wan-changed") {
    // With no interface argc is 2 and "wan" is used; an empty argument still counts and is passed
    // on.
    if (argc > 3) return usage();
    return WanChangedCommand(Env::FromEnvironment(), argc == 3 ? argv[2] : "wan");
  }
  // The other commands take no operand, so "stop now" (argc 3) is refused before anything runs.
  if (argc != 2) return usage();
  if (cmd == "run") return Run(Env::FromEnvironment());
  if (cmd == "stop") return Stop(Env::FromEnvironment());
  if (cmd == "dns-off") return DnsOff(Env::FromEnvironment());
  if (cmd == "guard-on") return GuardOn(Env::FromEnvironment());
  if (cmd == "guard-off") return GuardOff(Env::FromEnvironment());
  if (cmd == "migrate") return Migrate(Env::FromEnvironment());
  return usage();
}
