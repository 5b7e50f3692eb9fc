// Arbitrary bytes as a datagram reaching the forwarder: the relayed form the
// resolver would receive is never longer than a DNS message (65,535 bytes),
// carries the same questions with a client-subnet option, and is made in
// bounded time (an input taking over a second fails here; libFuzzer's own
// -timeout catches the rest). A drop is fine, a relay must be sound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dns/message.h"
#include "internal/doh/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = ketctl::dns;
  // A UDP payload is at most 65,507 bytes; the forwarder reads no more.
  if (size > 65507) return 0;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  static dns::Message scratch;  // reused, as the forwarder's loop does
  std::string out;
  std::uint16_t asker = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool relayed = ketctl::doh::RelayedQuery(datagram, scratch, out, &asker);
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) __builtin_trap();
  if (!relayed) return 0;
  if (out.size() > dns::kMaxMessageLen) __builtin_trap();
  auto asked = dns::Parse(datagram);
  auto sent = dns::Parse(out);
  if (!asked || !sent) __builtin_trap();
  if (asker != asked->id || sent->question != asked->question || sent->question.empty()) __builtin_trap();
  const dns::Record* opt = dns::FindOPT(*sent);
  if (opt == nullptr) __builtin_trap();
  bool ecs = false;
  for (const auto& o : opt->options) ecs = ecs || o.code == dns::kOptionClientSubnet;
  if (!ecs) __builtin_trap();
  return 0;
}
