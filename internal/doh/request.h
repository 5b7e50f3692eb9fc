// One query on its way to the resolver and its answer on the way back, as
// the forwarder, the upstream queue, its connections and the HTTP readers
// all see it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ketctl::doh {

using Clock = std::chrono::steady_clock;

// The most of a response body we keep (the DNS message limit).
inline constexpr std::size_t kMaxBody = 65535;

// RFC 8484's media type, for requests and the answers we accept.
inline constexpr std::string_view kMediaType = "application/dns-message";

inline bool IsOK(int status) { return status >= 200 && status <= 299; }

class Connection;

// Owned by the forwarder's pool and reused from query to query: the buffers
// keep their capacity. While relayed, the Upstream and the connection
// carrying it link it into their lists.
struct Request {
  std::string wire;  // the query as sent; the answer to the asker once done
  std::string body;  // the response body, at most kMaxBody bytes
  int status = 0;
  bool cut = false;  // the body went past kMaxBody and was cut there
  std::uint16_t asker_id = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;

  Clock::time_point received;  // when the forwarder read the query

  // Upstream's bookkeeping.
  Clock::time_point deadline;
  bool timed_out = false;  // given up on at its deadline
  int attempts = 0;
  Request* older = nullptr;  // list of every request in Upstream, by age
  Request* newer = nullptr;

  // The connection's bookkeeping.
  Connection* conn = nullptr;
  std::int32_t stream = -1;  // HTTP/2 stream id; 0 on HTTP/1.1
  std::size_t sent = 0;      // HTTP/2: body bytes handed to the session
  char length_text[8] = "";  // HTTP/2: content-length, kept for the header's lifetime
  Request* conn_prev = nullptr;  // list of the requests on `conn`
  Request* conn_next = nullptr;
};

}  // namespace ketctl::doh
