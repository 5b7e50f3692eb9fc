// The text of WireGuard's cross-platform configuration interface (UAPI).
//
// UapiParseSet reads the key=value lines of a set operation into a plain
// UapiSet value; nothing is applied here (the device applies the value, and
// reports its own -98 errors). UapiFormatGet writes the key=value lines of a
// get reply from a plain snapshot the device fills. Errors read
// "IPC error <code>: <reason>", the code being the interface's negative
// errno-style number ("IPC error -22: invalid UAPI device key: bogus").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wg/conn/addr.h"
#include "internal/wg/device/crypto.h"

namespace ketctl::wg {

inline constexpr int kUapiErrorIo = -5;            // text unreadable, line too long
inline constexpr int kUapiErrorInvalid = -22;      // unknown key, unusable value
inline constexpr int kUapiErrorPortInUse = -98;    // listen port / fwmark not applied
inline constexpr int kUapiErrorProtocol = -71;     // line without "="
inline constexpr std::size_t kUapiMaxLineLength = 65536;  // line buffer, line feed included

// "IPC error <code>: <cause>", the cause kept inspectable.
base::Error UapiError(int code, const base::Error& cause);
// The code of the first UapiError along err's causes, 0 when there is none.
int UapiErrorCode(const base::Error& err);

// The values below hold keys: their destructors wipe them, so a parsed or
// formatted configuration leaves no private or preshared key behind.
struct UapiPeer {
  UapiPeer() = default;
  UapiPeer(const UapiPeer&) = default;
  UapiPeer(UapiPeer&&) = default;
  UapiPeer& operator=(const UapiPeer&) = default;
  UapiPeer& operator=(UapiPeer&&) = default;
  ~UapiPeer();

  Key public_key{};
  bool remove = false;       // remove=true: delete the peer, ignore the rest
  bool update_only = false;  // update_only=true: only change an existing peer
  std::optional<Key> preshared_key;  // all zero: none
  std::optional<IpEndpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive_interval;  // 0: off
  // True when replace_allowed_ips=true came: the peer's existing allowed IPs
  // go before allowed_ips is added (entries listed before that line are
  // already dropped from allowed_ips here).
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;  // in order, as given (host bits kept)
};

struct UapiSet {
  UapiSet() = default;
  UapiSet(const UapiSet&) = default;
  UapiSet(UapiSet&&) = default;
  UapiSet& operator=(const UapiSet&) = default;
  UapiSet& operator=(UapiSet&&) = default;
  ~UapiSet();

  std::optional<Key> private_key;  // all zero: remove the device's key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;  // 0: off
  bool replace_peers = false;
  std::vector<UapiPeer> peers;  // in order; one public key may appear twice
};

// Parses the lines of a set operation (without the "set=1" line). A blank
// line, or the end of the text, ends it; text after a blank line is not
// read. Keys are 64 hexadecimal digits (either case).
base::Result<UapiSet> UapiParseSet(std::string_view text);

// Limits of one device, enforced on a set operation as a whole before any
// of it is applied.
struct UapiLimits {
  std::size_t max_peers;
  std::size_t max_allowed_ips;
};

// The device as a set operation finds it.
struct UapiDeviceCounts {
  std::size_t peers = 0;
  std::size_t allowed_ips = 0;
  std::function<bool(const Key&)> has_peer;
};

// Fails with -22 when applying set would leave more peers or allowed IPs
// than limits allow. Peers are counted exactly; allowed IPs by an upper
// bound (a prefix given twice, or taken over from another peer, counts
// twice; the entries of a peer that is removed or replaced count until the
// next operation), which is exact for every text this system writes.
base::Status UapiCheckLimits(const UapiSet& set, const UapiDeviceCounts& now, const UapiLimits& limits);

struct UapiPeerSnapshot {
  UapiPeerSnapshot() = default;
  UapiPeerSnapshot(const UapiPeerSnapshot&) = default;
  UapiPeerSnapshot(UapiPeerSnapshot&&) = default;
  UapiPeerSnapshot& operator=(const UapiPeerSnapshot&) = default;
  UapiPeerSnapshot& operator=(UapiPeerSnapshot&&) = default;
  ~UapiPeerSnapshot();

  Key public_key{};
  Key preshared_key{};
  std::optional<IpEndpoint> endpoint;
  int64_t last_handshake_time_sec = 0;
  int64_t last_handshake_time_nsec = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive_interval = 0;
  std::vector<IpPrefix> allowed_ips;
};

struct UapiDeviceSnapshot {
  UapiDeviceSnapshot() = default;
  UapiDeviceSnapshot(const UapiDeviceSnapshot&) = default;
  UapiDeviceSnapshot(UapiDeviceSnapshot&&) = default;
  UapiDeviceSnapshot& operator=(const UapiDeviceSnapshot&) = default;
  UapiDeviceSnapshot& operator=(UapiDeviceSnapshot&&) = default;
  ~UapiDeviceSnapshot();

  std::optional<Key> private_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<UapiPeerSnapshot> peers;
};

// The key=value lines of a get reply, each ended by a line feed, without the
// final "errno=0" line and blank line (the control socket adds those). The
// reply holds the private key: its reader wipes it (UapiWipe) after use.
std::string UapiFormatGet(const UapiDeviceSnapshot& snap);

// Overwrites a text that held keys (a set's text, a get reply) and empties it.
void UapiWipe(std::string& text);
// Appends more to a text that holds keys. When it must grow, the text moves
// to a larger buffer by hand and the old one is wiped before it is freed.
void UapiAppend(std::string& text, std::string_view more);

}  // namespace ketctl::wg
