/*
 * Puts a client-subnet option into a parsed query in place, returning early when one exists, so a
 * second call changes nothing.
 */
#include "internal/doh/ecs.h"

namespace ketctl::doh {

void EnsureECS(dns::Message& m) {
  dns::Record* opt = dns::FindOPT(m);
  if (opt == nullptr) {
    m.additional.push_back(dns::NewOPT(4096));
    opt = &m.additional.back();
  }
  for (const auto& o : opt->options) {
    if (o.code == dns::kOptionClientSubnet) return;
  }
  dns::ClientSubnet any;
  any.family = 1;
  opt->options.push_back(dns::ClientSubnetOption(any));
}

}  // namespace ketctl::doh
