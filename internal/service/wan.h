// The WAN as netifd reports it (`ubus call network.interface.IFACE
// status`) and as the running tunnel uses it. procd runs the init script's
// `wan` on every event of the WAN interface; the tunnel is restarted only
// when the WAN is up with another IPv4 address, gateway or device than the
// one it started with. A WAN that went down, or came back as it was, leaves
// the tunnel alone: it recovers once the path is back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ketctl::service {

struct WanState {
  std::string address;  // first IPv4 address, "" when none
  std::string gateway;  // next hop of the main table's IPv4 default route, "" when none
  std::string device;   // l3_device

  bool operator==(const WanState&) const = default;
};

// The state in an interface's status reply while it is up; nullopt when it
// is down or the reply cannot be read.
std::optional<WanState> ParseInterfaceStatus(std::string_view json);

// wan.state in the run directory, written once the tunnel is up:
//     ketctl-wan 1
//     owner <pid> <start time>
//     address <a>
//     gateway <g>
//     device <d>
// (a value may be empty). Removed when the tunnel stops.
struct WanRecord {
  int owner = 0;
  std::string owner_start;
  WanState wan;
};
std::string FormatWanRecord(const WanRecord& record);
std::optional<WanRecord> ParseWanRecord(std::string_view text);

// What the tunnel runs with: what netifd reported when it came up, except
// where its session's WAN route (from `ip route`; a session from flash
// keeps the one it was saved with) names another device, or another
// gateway where both name one: then the session's, so that the next event
// of a WAN that is up restarts the tunnel onto it. A point-to-point WAN
// has no gateway in the session and one in netifd's reply: no difference.
WanState TunnelWan(const std::optional<WanState>& reported, const std::string& session_gateway,
                   const std::string& session_device);

// Whether a restart is due: the interface is up (now holds a state) and no
// tunnel runs (running is nullopt) or it runs with another address,
// gateway or device.
bool WanChanged(const std::optional<WanState>& now, const std::optional<WanState>& running);

}  // namespace ketctl::service
