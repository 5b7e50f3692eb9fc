// Arbitrary bytes as the text of a WireGuard set operation: the parser must
// either refuse it with one of the interface's error numbers, or give a
// value that, written back as text, parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/wg/device/uapi.h"

namespace wg = ketctl::wg;

namespace {

// The hex text is copied with an explicit length, so it needs no terminating zero.
std::string Hex(const wg::Key& k) {
  const auto h = wg::CryptoKeyToHex(k);
  return {h.data(), h.size()};
}

// Each value that is present becomes one line, and an absent optional or a false flag writes
// nothing. That keeps "listen_port=0" apart from no listen_port at all when the text is parsed
// again.
std::string Write(const wg::UapiSet& s) {
  std::string t;
  if (s.private_key) t += "private_key=" + Hex(*s.private_key) + "\n";
  if (s.listen_port) t += "listen_port=" + std::to_string(*s.listen_port) + "\n";
  if (s.fwmark) t += "fwmark=" + std::to_string(*s.fwmark) + "\n";
  if (s.replace_peers) t += "replace_peers=true\n";
  // public_key has to come first for each peer: in the set protocol it opens a peer's section, and
  // the lines after it belong to that peer.
  for (const auto& p : s.peers) {
    t += "public_key=" + Hex(p.public_key) + "\n";
    if (p.remove) t += "remove=true\n";
    if (p.update_only) t += "update_only=true\n";
    if (p.preshared_key) t += "preshared_key=" + Hex(*p.preshared_key) + "\n";
    if (p.endpoint) t += "endpoint=" + p.endpoint->ToString() + "\n";
    if (p.persistent_keepalive_interval) {
      t += "persistent_keepalive_interval=" + std::to_string(*p.persistent_keepalive_interval) + "\n";
    }
    if (p.replace_allowed_ips) t += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowed_ips) t += "allowed_ip=" + ip.ToString() + "\n";
  }
  return t;
}

// Optionals compare by presence as well as value. Peers and their allowed_ips compare by position,
// so a changed order counts as a difference. The size check comes first because the loop indexes
// b.peers with a's count.
bool Same(const wg::UapiSet& a, const wg::UapiSet& b) {
  if (a.private_key != b.private_key || a.listen_port != b.listen_port || a.fwmark != b.fwmark ||
      a.replace_peers != b.replace_peers || a.peers.size() != b.peers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.peers.size(); ++i) {
    const auto& p = a.peers[i];
    const auto& q = b.peers[i];
    if (p.public_key != q.public_key || p.remove != q.remove || p.update_only != q.update_only ||
        p.preshared_key != q.preshared_key || p.endpoint != q.endpoint ||
        p.persistent_keepalive_interval != q.persistent_keepalive_interval ||
        p.replace_allowed_ips != q.replace_allowed_ips || p.allowed_ips != q.allowed_ips) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = wg::UapiParseSet(text);
  if (!set) {
    // A refusal is a normal outcome, provided its error maps to one of these three numbers.
    const int code = wg::UapiErrorCode(set.error());
    if (code != wg::kUapiErrorIo && code != wg::kUapiErrorInvalid && code != wg::kUapiErrorProtocol) {
      __builtin_trap();
    }
    return 0;
  }
  // Text written from an accepted value must be accepted too, so a failed second parse traps just
  // as a changed value does.
  auto again = wg::UapiParseSet(Write(*set));
  if (!again || !Same(*set, *again)) __builtin_trap();
  return 0;
}
