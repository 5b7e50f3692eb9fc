// HTTP/1.1 on an open connection, for a resolver that does not speak
// HTTP/2: one request at a time on each kept-alive connection, and the
// response reader. The reader is incremental: bytes go in as they arrive,
// in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/doh/connection.h"
#include "internal/doh/request.h"

namespace ketctl::doh {

// Appends to r's body up to kMaxBody; false once it had to cut (r.cut set).
bool AppendBody(Request& r, std::string_view data);

// One response at a time: status line and headers, then a body by
// Content-Length, by chunks, or up to the end of the connection. Interim
// (1xx) responses are skipped. Status and body go to the Request.
class HTTP1Reader {
 public:
  enum class Step { kMore, kDone, kBad };

  // The next bytes of the connection, for the response to r.
  Step Feed(std::string_view data, Request& r);
  // True while the body runs to the end of the connection: when it ends,
  // the response is complete.
  bool EndsWithConnection() const { return phase_ == kToClose; }
  // After kDone: the connection can carry no further request (the server
  // said so, the body was cut, or bytes followed the response).
  bool MustClose() const { return close_ || !in_.empty(); }
  // Ready for the response to the next request.
  void Reset();

 private:
  enum Phase { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kToClose };
  bool ParseHead(std::string_view head, Request& r);

  Phase phase_ = kHead;
  std::string in_;  // bytes not yet consumed
  std::size_t remaining_ = 0;
  bool close_ = false;
};

class HTTP1 final : public Protocol {
 public:
  explicit HTTP1(Connection& conn) : conn_(conn) {}

  bool HasRoom() const override { return conn_.active() == 0; }
  bool Send(Request* r) override;
  bool Receive(std::string_view data) override;
  bool Serialize(std::vector<std::uint8_t>& out, std::size_t room) override;
  // HTTP/1.1 has no other way to skip an answer than to close.
  bool Abandon(Request*, std::int32_t) override { return false; }
  void AtEOF() override;

 private:
  Connection& conn_;
  HTTP1Reader reader_;
  std::string out_;  // the request, until serialised
};

}  // namespace ketctl::doh
