// How the forwarder makes its requests to the resolver: the options every
// layer under the server (upstream, connections, TLS) reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ketctl::doh {

// The system's trusted roots, one PEM bundle.
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// How relayed requests are made. The CA file is for tests, which trust a CA
// made at test time (empty: kSystemCABundle). Nothing but code sets it: the
// program reads no setting that could point it elsewhere.
struct HTTPClient {
  long timeout_ms = 30000;         // whole request, from connect to last body byte
  long connect_timeout_ms = 4000;  // TCP and TLS set-up, so a dead path is left quickly
  long tcp_user_timeout_ms = 5000; // unacknowledged data this long kills the connection
  std::string ca_file;             // empty: kSystemCABundle
  // The resolver's addresses (IPv4 or IPv6 text). The URL's host still
  // names the server for SNI, certificate checks and :authority/Host. When
  // empty, the host is looked up through the system resolver; on a router
  // that resolver may be this forwarder itself, so the session runner
  // always passes the addresses it saved and routed to the WAN.
  std::vector<std::string> addrs;
  bool http2 = true;               // false: offer HTTP/1.1 only
};

}  // namespace ketctl::doh
