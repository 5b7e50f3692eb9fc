// Arbitrary bytes as a DNS message: parsing must fail cleanly or give a
// message that serialises, parses back to the same value and serialises to
// the same bytes again; adding the client-subnet option keeps it parseable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dns/message.h"
#include "internal/doh/ecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = ketctl::dns;
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto m = dns::Parse(wire);
  if (!m) return 0;
  auto out = dns::Serialize(*m);
  if (!out) __builtin_trap();
  auto again = dns::Parse(*out);
  if (!again || !(*again == *m)) __builtin_trap();
  auto out2 = dns::Serialize(*again);
  if (!out2 || *out2 != *out) __builtin_trap();

  // Parsing into a message that held another one gives the same value.
  dns::Message reused = *again;
  reused.additional.push_back(dns::NewOPT(512));
  if (!dns::ParseInto(*out, reused) || !(reused == *m)) __builtin_trap();

  ketctl::doh::EnsureECS(*again);
  auto with_ecs = dns::Serialize(*again);
  if (!with_ecs) return 0;  // a message already at a size limit
  auto parsed = dns::Parse(*with_ecs);
  if (!parsed || dns::FindOPT(*parsed) == nullptr) __builtin_trap();
  return 0;
}
