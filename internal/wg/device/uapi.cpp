#include "internal/wg/device/uapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "internal/base/text.h"

namespace ketctl::wg {
namespace {

// Shared by UapiError, which writes it, and UapiErrorCode, which looks for it. The number must
// follow directly, so the trailing space is part of the format.
constexpr std::string_view kIpcPrefix = "IPC error ";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that is not a hexadecimal digit, as "U+007A 'z'" (the code point
// alone when it is not printable).
std::string InvalidByte(unsigned char c) {
  // The byte is taken as a code point of its own, not as part of a UTF-8 sequence. 0x7f to 0xa0
  // are control codes and the no-break space, and 0xad is the soft hyphen, so none of these is
  // shown as a glyph.
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  std::string glyph;
  base::AppendRune(glyph, c);
  return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, glyph);
}

// 64 hexadecimal digits. Bad digits are reported first, then an odd
// length, then a length that is not a key's.
base::Result<Key> ParseHexKey(std::string_view s) {
  for (char c : s) {
    if (HexDigit(c) < 0) return base::Fail(InvalidByte(static_cast<unsigned char>(c)));
  }
  if (s.size() % 2 != 0) return base::Fail("encoding/hex: odd length hex string");
  // An empty value passes both checks above and fails here, as does a string of 62 digits; 63
  // digits are already refused as odd.
  if (s.size() != 2 * kKeyLen) return base::Fail("hex string does not fit the slice");
  Key k{};
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    // The first digit of each pair is the high half: "1f" gives 1 << 4 | 15 = 31. HexDigit can't
    // return -1 here, as the loop above has checked each character.
    k[i] = static_cast<uint8_t>(HexDigit(s[2 * i]) << 4 | HexDigit(s[2 * i + 1]));
  }
  return k;
}

// The shortest text a 32-byte key can have (Base64 without padding); hex
// takes 64. A refused line or key this long, or one with a blank in it
// ("private_key 78c8..."), may carry a secret, so an error names its line
// number and at most the short word it starts with, never the rest.
constexpr std::size_t kKeyTextMin = 43;

bool MayCarryKey(std::string_view s) {
  return s.size() >= kKeyTextMin || s.find_first_of(" \t") != std::string_view::npos;
}

// Unsigned decimal, reported in the words users of wg(8) peers know.
template <typename T>
base::Result<T> ParseUnsigned(std::string_view s) {
  T v{};
  bool digits = !s.empty();
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
    if (ec == std::errc::result_out_of_range) {
      return base::Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", base::Quote(s)));
    }
  }
  if (MayCarryKey(s)) return base::Fail(fmt::format("strconv.ParseUint: parsing {} bytes: invalid syntax", s.size()));
  return base::Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(s)));
}

base::Error Invalid(std::string message) { return UapiError(kUapiErrorInvalid, base::Error(std::move(message))); }

base::Error InvalidWrap(std::string_view prefix, const base::Error& cause) {
  return UapiError(kUapiErrorInvalid, base::Wrap(prefix, cause));
}

// Keys whose only meaningful value is "true".
bool IsTrue(std::string_view v) { return v == "true"; }

std::string UnparsedLine(std::string_view line, std::size_t number) {
  if (!MayCarryKey(line)) return fmt::format("failed to parse line {}", base::Quote(line));
  const std::string_view word = line.substr(0, line.find_first_of(" \t"));
  if (word.empty() || MayCarryKey(word)) return fmt::format("failed to parse line {}", number);
  return fmt::format("failed to parse line {}, starting {}", number, base::Quote(word));
}

// A refused value in an error, or where it stood when it might be a key.
std::string Shown(std::string_view value, std::size_t number) {
  if (MayCarryKey(value)) return fmt::format("(line {})", number);
  return std::string(value);
}

std::string UnknownKey(std::string_view what, std::string_view key, std::size_t number) {
  if (MayCarryKey(key)) return fmt::format("invalid UAPI {} key on line {}", what, number);
  return fmt::format("invalid UAPI {} key: {}", what, key);
}

}  // namespace

UapiPeer::~UapiPeer() {
  if (preshared_key) CryptoZero(*preshared_key);
}

UapiSet::~UapiSet() {
  if (private_key) CryptoZero(*private_key);
}

// The key is a plain field here, not an optional, so it is zeroed without a check.
UapiPeerSnapshot::~UapiPeerSnapshot() { CryptoZero(preshared_key); }

UapiDeviceSnapshot::~UapiDeviceSnapshot() {
  if (private_key) CryptoZero(*private_key);
}

void UapiWipe(std::string& text) {
  // The whole buffer: bytes past the end may still hold what an erase or a
  // shorter assignment left there.
  text.resize(text.capacity());
  // The size now equals the capacity, so this covers the whole allocation. The resize above stays
  // within the capacity and so doesn't move the text to a new buffer, which would free the old one
  // unwiped.
  if (!text.empty()) CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Appends without letting the string reallocate by itself, which would free the old buffer with
// its contents intact. The text is copied to a larger buffer, the old one is wiped, and the two
// are swapped. Capacity at least doubles, so repeated appends stay cheap: with capacity 100, size
// 90 and 20 more bytes, it reserves max(200, 110) = 200. The view must not point into text itself,
// since the wipe would destroy it before the final append.
void UapiAppend(std::string& text, std::string_view more) {
  if (text.size() + more.size() > text.capacity()) {
    std::string larger;
    larger.reserve(std::max(text.capacity() * 2, text.size() + more.size()));
    larger.append(text);
    UapiWipe(text);
    text.swap(larger);
  }
  text.append(more);
}

// Puts the code in front of the cause's message and keeps the cause linked: code 5 with the
// message "x" reads "IPC error 5: x".
base::Error UapiError(int code, const base::Error& cause) {
  return base::WrapMessage(fmt::format("{}{}: {}", kIpcPrefix, code, cause.message()), cause);
}

// Walks from the outermost error through its causes and returns the first code found, so an error
// wrapped again by a caller still yields its code. 0 means that no message in the chain has the
// form.
int UapiErrorCode(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    std::string_view m = e->message();
    if (!base::HasPrefix(m, kIpcPrefix)) continue;
    m.remove_prefix(kIpcPrefix.size());
    int code = 0;
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
    // Digits must be present and directly followed by a colon; a message that merely starts with
    // the prefix is passed over and the search goes on with its cause.
    if (ec == std::errc() && p != m.data() && p < m.data() + m.size() && *p == ':') return code;
  }
  return 0;
}

base::Result<UapiSet> UapiParseSet(std::string_view text) {
  UapiSet set;
  UapiPeer* peer = nullptr;  // the open peer section, if any
  std::size_t pos = 0;
  std::size_t number = 0;  // of the line being read, from 1
  while (pos < text.size()) {
    ++number;
    std::size_t end = text.find('\n', pos);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    // The line and its line feed must fit the line buffer.
    if (end - pos + (has_lf ? 1 : 0) > kUapiMaxLineLength) {
      return base::Fail(UapiError(kUapiErrorIo, base::Error("failed to read line: line too long")));
    }
    const std::string_view line = text.substr(pos, end - pos);
    pos = has_lf ? end + 1 : end;
    if (line.empty()) break;  // a blank line ends the operation

    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(UapiError(kUapiErrorProtocol, base::Error(UnparsedLine(line, number))));
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(InvalidWrap("failed to get peer by public key", k.error()));
      set.peers.push_back(UapiPeer{});
      peer = &set.peers.back();
      peer->public_key = *k;
      continue;
    }

    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return base::Fail(InvalidWrap("failed to set private_key", k.error()));
        set.private_key = *k;
      } else if (key == "listen_port") {
        auto p = ParseUnsigned<uint16_t>(value);
        if (!p) return base::Fail(InvalidWrap("failed to parse listen_port", p.error()));
        set.listen_port = *p;
      } else if (key == "fwmark") {
        auto m = ParseUnsigned<uint32_t>(value);
        if (!m) return base::Fail(InvalidWrap("invalid fwmark", m.error()));
        set.fwmark = *m;
      } else if (key == "replace_peers") {
        if (!IsTrue(value)) {
          return base::Fail(Invalid(fmt::format("failed to set replace_peers, invalid value: {}", Shown(value, number))));
        }
        set.replace_peers = true;
      } else {
        return base::Fail(Invalid(UnknownKey("device", key, number)));
      }
      continue;
    }

    if (key == "remove") {
      if (!IsTrue(value)) {
        return base::Fail(Invalid(fmt::format("failed to set remove, invalid value: {}", Shown(value, number))));
      }
      peer->remove = true;
    } else if (key == "update_only") {
      if (!IsTrue(value)) {
        return base::Fail(Invalid(fmt::format("failed to set update only, invalid value: {}", Shown(value, number))));
      }
      peer->update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(InvalidWrap("failed to set preshared key", k.error()));
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = IpEndpoint::Parse(value);
      if (!ep) {
        return base::Fail(InvalidWrap(fmt::format("failed to set endpoint {}", value), ep.error()));
      }
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto s = ParseUnsigned<uint16_t>(value);
      if (!s) return base::Fail(InvalidWrap("failed to set persistent keepalive interval", s.error()));
      peer->persistent_keepalive_interval = *s;
    } else if (key == "replace_allowed_ips") {
      if (!IsTrue(value)) {
        return base::Fail(
            Invalid(fmt::format("failed to replace allowedips, invalid value: {}", Shown(value, number))));
      }
      // Replacing drops what this peer had, including lines read so far.
      peer->replace_allowed_ips = true;
      peer->allowed_ips.clear();
    } else if (key == "allowed_ip") {
      auto p = IpPrefix::Parse(value);
      if (!p) return base::Fail(InvalidWrap("failed to set allowed ip", p.error()));
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return base::Fail(Invalid(fmt::format("invalid protocol version: {}", Shown(value, number))));
    } else {
      return base::Fail(Invalid(UnknownKey("peer", key, number)));
    }
  }
  return set;
}

// Works out the totals after all operations and compares just those, so a passing excess is fine:
// with 2 peers and a limit of 2, adding one and then removing another goes 2, 3, 2 and is
// accepted. Allowed IPs are only added up: nothing is taken off for a removed peer or a replaced
// list.
base::Status UapiCheckLimits(const UapiSet& set, const UapiDeviceCounts& now, const UapiLimits& limits) {
  std::size_t peers = set.replace_peers ? 0 : now.peers;
  std::size_t allowed = set.replace_peers ? 0 : now.allowed_ips;
  // Whether each key named here exists after the operations before it.
  std::map<Key, bool> exists;
  for (const UapiPeer& op : set.peers) {
    auto [it, fresh] = exists.try_emplace(op.public_key, false);
    // The device is asked once per key, at its first mention; later operations on that key go by
    // the map. With replace_peers, or without a has_peer function, each key starts as absent.
    if (fresh) it->second = !set.replace_peers && now.has_peer && now.has_peer(op.public_key);
    if (op.remove) {
      // Removing an absent peer changes nothing. now.peers must include each peer that has_peer
      // confirms, or this unsigned count could wrap.
      if (it->second) --peers;
      it->second = false;
      continue;
    }
    if (!it->second) {
      // An update of an absent peer creates nothing, so its allowed IPs don't count either.
      if (op.update_only) continue;
      ++peers;
      it->second = true;
    }
    allowed += op.allowed_ips.size();
  }
  if (peers > limits.max_peers) {
    return base::Fail(Invalid(fmt::format("too many peers: {} would exceed the limit of {}", peers, limits.max_peers)));
  }
  if (allowed > limits.max_allowed_ips) {
    return base::Fail(Invalid(
        fmt::format("too many allowed IPs: {} would exceed the limit of {}", allowed, limits.max_allowed_ips)));
  }
  return {};
}

namespace {

// The get reply's lines in order, each through line(key, value); keys
// through key_line(key, Key).
template <typename Line, typename KeyLine>
void FormatGetLines(const UapiDeviceSnapshot& snap, Line& line, KeyLine& key_line) {
  // Device lines must come before the first public_key, which opens a peer's section just as in a
  // set request. A zero port or mark is left out rather than written as 0.
  if (snap.private_key) key_line("private_key", *snap.private_key);
  if (snap.listen_port != 0) line("listen_port", std::to_string(snap.listen_port));
  if (snap.fwmark != 0) line("fwmark", std::to_string(snap.fwmark));
  for (const auto& p : snap.peers) {
    key_line("public_key", p.public_key);
    key_line("preshared_key", p.preshared_key);
    line("protocol_version", "1");
    if (p.endpoint) line("endpoint", p.endpoint->ToString());
    line("last_handshake_time_sec", std::to_string(p.last_handshake_time_sec));
    line("last_handshake_time_nsec", std::to_string(p.last_handshake_time_nsec));
    line("tx_bytes", std::to_string(p.tx_bytes));
    line("rx_bytes", std::to_string(p.rx_bytes));
    line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive_interval));
    for (const auto& ip : p.allowed_ips) line("allowed_ip", ip.ToString());
  }
}

}  // namespace

std::string UapiFormatGet(const UapiDeviceSnapshot& snap) {
  // Two passes: the first only counts, so that the reply is built in one
  // buffer of its final size and never leaves a shorter copy of the private
  // key behind in freed memory.
  std::string out;
  std::size_t size = 0;
  bool counting = true;
  auto line = [&out, &size, &counting](std::string_view key, std::string_view value) {
    if (counting) {
      // The 2 stands for '=' and the line feed: "fwmark" with "1" counts 6 + 1 + 2 = 9 bytes.
      size += key.size() + value.size() + 2;
      return;
    }
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  };
  // Keys go straight into the reply and their hex form is wiped: no other
  // copy of a private or preshared key is left in text.
  auto key_line = [&line](std::string_view key, const Key& k) {
    auto h = CryptoKeyToHex(k);
    line(key, std::string_view(h.data(), h.size()));
    CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.data()), h.size()));
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // Must precede the first append. Both passes run the same FormatGetLines on the same
      // snapshot, so the counted size is exact and the appends don't reallocate. The lambda holds
      // counting by reference, so clearing it switches line to writing.
      out.reserve(size);
      counting = false;
    }
    FormatGetLines(snap, line, key_line);
  }
  return out;
}

}  // namespace ketctl::wg
