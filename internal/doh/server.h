// The local DNS forwarder: plain DNS over UDP in, DNS over HTTPS (RFC 8484,
// POST) out.
//
// Ownership and lifetime: a Server is a value holding its settings only.
// Run owns everything else for as long as it runs: the UDP socket, the
// HTTPS connections to the resolver (every query a stream on one HTTP/2
// connection, or HTTP/1.1 when the resolver offers nothing else), and a
// bounded pool of requests reused from query to query. All of it lives on
// the thread that calls Run, which is the forwarder's single event loop;
// nothing is shared with other threads except the stop token, the
// counters in Stats (stats.h), and name lookups, which run on short-lived
// threads of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/dns/message.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/options.h"
#include "internal/doh/stats.h"

namespace ketctl::doh {

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:15353";

class Server {
 public:
  std::string ListenAddr;  // host:port; empty means 127.0.0.1:15353
  URL DoHURL;
  HTTPClient HTTP;
  // Where Run counts what it does; none when null. Owned by the caller and
  // kept until Run has returned.
  ForwarderStats* Stats = nullptr;
  // Answers AAAA questions itself, with no address (NOERROR, no records),
  // instead of relaying them: while the tunnel carries no IPv6, a name
  // whose IPv6 addresses are not listed would otherwise be reached by IPv6
  // over the WAN, beside the tunnel its IPv4 addresses go through.
  bool FilterAAAA = false;

  // Binds the UDP socket at ListenAddr ahead of Run, so that the port is
  // ours before anything that depends on it starts: on a router any local
  // process may bind a free unprivileged port first. Fails with the
  // socket's error ("listen udp 127.0.0.1:15353: bind: address already in
  // use").
  base::Result<base::UniqueFd> Listen() const;

  // Listens (or serves socket, from Listen) and relays until the token is
  // stopped. Returns at once with the socket's error; after a stop,
  // base::Canceled(). The socket is closed when Run returns.
  base::Status Run(std::stop_token stop);
  base::Status Run(std::stop_token stop, base::UniqueFd socket);
};

Server NewServer(std::string listenAddr, URL dohURL);

// The forwarder's error when it is given resolver addresses and can use
// none of them, naming the first: "doh: invalid resolver address %q". Those
// it cannot use are skipped while one is left.
base::Error NoUsableResolverAddress(std::string_view first);

// One datagram as it goes to the resolver: parsed into scratch (reused
// from query to query), given a fresh ID and the client-subnet option, and
// written uncompressed into out, with the asker's ID in *asker_id. False
// means drop: not a DNS message, no question, or a relayed form that would
// exceed the 65,535 bytes of a DNS message, which is refused before it is
// built.
bool RelayedQuery(std::string_view datagram, dns::Message& scratch, std::string& out,
                  std::uint16_t* asker_id);

}  // namespace ketctl::doh
