// Arbitrary bytes as what a resolver sends back on an HTTP/2 connection
// that carries three requests (streams 1, 3 and 5), cut into two reads
// where the first byte says. Whatever frames arrive, each request comes
// back to its owner at most once, with at most 65,535 bytes of body, and a
// request handed back as done is no longer on the connection.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/doh/connection.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/http2.h"

namespace {

using ketctl::doh::Request;

struct Owner final : ketctl::doh::ConnectionOwner {
  std::vector<const Request*> back;
  void Complete(Request* r, bool ok) override {
    if (ok && r->body.size() > ketctl::doh::kMaxBody) __builtin_trap();
    Returned(r);
  }
  void RetryOrDrop(Request* r) override { Returned(r); }
  void DropPending() override {}
  void Returned(const Request* r) {
    if (r->conn != nullptr) __builtin_trap();
    for (const Request* b : back) {
      if (b == r) __builtin_trap();  // handed back twice
    }
    back.push_back(r);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = std::min<std::size_t>(data[0], wire.size());

  Request requests[3];
  ketctl::doh::Shared shared;
  shared.ep = *ketctl::doh::ParseEndpoint("https://doh.test/dns-query");
  Owner owner;
  ketctl::doh::Connection conn(shared, owner);
  auto h2 = ketctl::doh::HTTP2::Make(conn);
  if (!h2) return 0;
  std::vector<std::uint8_t> out;
  for (Request& r : requests) {
    r.wire.assign("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x00\x00\x01\x00\x01", 19);
    if (!h2->HasRoom() || !h2->Send(&r) || !h2->Serialize(out, 65536)) return 0;
  }
  for (std::string_view piece : {wire.substr(0, at), wire.substr(at)}) {
    if (!h2->Receive(piece)) break;
    out.clear();
    if (!h2->Serialize(out, 65536)) break;
  }
  return 0;
}
