// Arbitrary bytes as a DNS message: parsing must fail cleanly or give a
// message that serialises, parses back to the same value and serialises to
// the same bytes again; adding the client-subnet option keeps it parseable.
// The bounds hold: nothing parsed is longer than 65,535 bytes written out,
// and no name parsed followed more than kMaxPointerHops pointers (checked by
// a walk of the packet's questions independent of the parser).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dns/message.h"
#include "internal/doh/ecs.h"

namespace {

namespace dns = ketctl::dns;

// The pointers followed by the name at *off, and *off moved past it; -1
// when the name is malformed (the parser refused it then).
int PointerHops(std::string_view w, std::size_t* off) {
  std::size_t pos = *off;
  bool jumped = false;
  int hops = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    if (pos >= w.size()) return -1;
    const auto c = static_cast<unsigned char>(w[pos]);
    if (c == 0) {
      if (!jumped) *off = pos + 1;
      return hops;
    }
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= w.size()) return -1;
      if (!jumped) *off = pos + 2;
      jumped = true;
      ++hops;
      pos = ((c & 0x3F) << 8) | static_cast<unsigned char>(w[pos + 1]);
      continue;
    }
    if ((c & 0xC0) != 0) return -1;
    pos += 1 + c;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto m = dns::Parse(wire);
  if (!m) return 0;
  if (dns::WireSize(*m) > dns::kMaxMessageLen) __builtin_trap();
  std::size_t off = dns::kHeaderLen;
  for (std::size_t i = 0; i < m->question.size(); ++i) {
    const int hops = PointerHops(wire, &off);
    if (hops < 0 || hops > static_cast<int>(dns::kMaxPointerHops)) __builtin_trap();
    off += 4;
  }
  auto out = dns::Serialize(*m);
  if (!out || out->size() > dns::kMaxMessageLen) __builtin_trap();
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
  if (!with_ecs) {
    // Refused only for the size limit.
    if (dns::WireSize(*again) <= dns::kMaxMessageLen) __builtin_trap();
    return 0;
  }
  auto parsed = dns::Parse(*with_ecs);
  if (!parsed || dns::FindOPT(*parsed) == nullptr) __builtin_trap();
  return 0;
}
