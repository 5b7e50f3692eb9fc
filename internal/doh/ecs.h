// The client-subnet option every relayed query carries.
#pragma once

#include "internal/dns/message.h"

namespace ketctl::doh {

// Makes sure the query carries a client-subnet option. When it has none, one
// for 0.0.0.0/0 (family 1, source prefix 0: "do not use my address") is
// appended to its last OPT record, which is created (payload size 4096, TTL 0)
// and appended to the additional section when missing. A query that has its
// own client-subnet option is left as it is.
void EnsureECS(dns::Message& m);

}  // namespace ketctl::doh
