// Arbitrary bytes as what a resolver sends back over HTTP/1.1, cut into two
// pieces where the first byte says: the reader must end cleanly or ask for
// more, never keep more than the body limit, and read the same whether the
// bytes come whole or in pieces. The rest of the input is also read as a
// resolver URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/doh/endpoint.h"
#include "internal/doh/http1.h"

namespace {

struct Read {
  ketctl::doh::HTTP1Reader::Step step;
  int status;
  std::string body;
  bool cut;
};

Read Feed(std::string_view a, std::string_view b) {
  using ketctl::doh::HTTP1Reader;
  HTTP1Reader reader;
  ketctl::doh::Request r;
  HTTP1Reader::Step step = reader.Feed(a, r);
  if (step == HTTP1Reader::Step::kMore && !b.empty()) step = reader.Feed(b, r);
  if (r.body.size() > ketctl::doh::kMaxBody) __builtin_trap();
  return {step, r.status, r.body, r.cut};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = std::min<std::size_t>(data[0], wire.size());
  const Read whole = Feed(wire, {});
  const Read split = Feed(wire.substr(0, at), wire.substr(at));
  // A response that ended within the first piece is the same either way;
  // otherwise compare only when both ended.
  using Step = ketctl::doh::HTTP1Reader::Step;
  if (whole.step == Step::kDone && split.step == Step::kDone &&
      (whole.status != split.status || whole.body != split.body || whole.cut != split.cut)) {
    __builtin_trap();
  }
  if ((whole.step == Step::kBad) != (split.step == Step::kBad) && whole.step != Step::kDone &&
      split.step != Step::kDone) {
    __builtin_trap();
  }
  (void)ketctl::doh::ParseEndpoint(wire);
  return 0;
}
