// The session the runner's tests bring up: one key, no peer, a resolver
// nobody serves, one listed network, a WAN on wan0. For tests only.
#pragma once

#include <string>
#include <vector>

#include "internal/state/state.h"

namespace ketctl::runner::testing {

inline state::Session MakeSession() {
  state::Session s;
  s.WgUAPI = "private_key=" + std::string(64, 'a') + "\nlisten_port=0\n";
  s.Address = "10.200.0.2/32";
  s.DoHURL = "https://127.0.0.1:1/dns-query";
  s.DoHHostIPs = std::vector<std::string>{"192.0.2.53"};
  s.Routes = std::vector<std::string>{"10.77.0.0/24"};
  s.WANGateway = "192.0.2.1";
  s.WANDev = "wan0";
  return s;
}

}  // namespace ketctl::runner::testing
