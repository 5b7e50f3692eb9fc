// Names the system gives to what it makes on the router and that more than
// one module uses.
#pragma once

#include <string_view>

namespace ketctl::base {

// The tunnel's TUN interface: the engine creates it, the router
// configuration addresses and routes it.
inline constexpr std::string_view kTunName = "kettun";

}  // namespace ketctl::base
