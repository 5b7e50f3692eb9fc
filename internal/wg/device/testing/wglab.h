// Test support for the device's interop tests: two network namespaces
// joined by a veth pair ("ours" and "theirs"), and a Debian wireguard-go
// process run as a black-box peer in "theirs", configured with `wg`.
// Everything made here is removed again by the destructors; processes are
// killed by their own PID only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/testutil.h"

namespace ketctl::wg::testing {

// A key pair from `wg genkey`/`wg pubkey`, base64 and hex forms.
struct KeyPair {
  std::string priv_b64, pub_b64, priv_hex, pub_hex;
};
KeyPair GenerateKeyPair();
std::string Base64ToHex(const std::string& b64);

// A free-standing child process started by argument vector; killed and
// reaped on destruction (by PID).
class Child {
 public:
  Child() = default;
  // Runs `ip netns exec ns prog args...`, output to log_path.
  static std::unique_ptr<Child> StartInNs(const std::string& ns, const std::string& command_line,
                                          const std::string& log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void Kill();

 private:
  pid_t pid_ = -1;
};

class WgLab {
 public:
  WgLab();
  ~WgLab();

  testutil::NetNs ours;
  testutil::NetNs theirs;
  // Underlay addresses on the veth pair.
  std::string ours_v4 = "10.77.0.1", theirs_v4 = "10.77.0.2";
  std::string ours_v6 = "fd77::1", theirs_v6 = "fd77::2";
  // Addresses inside the tunnel.
  std::string tun_ours_v4 = "10.78.0.1", tun_theirs_v4 = "10.78.0.2";
  std::string tun_ours_v6 = "fd78::1", tun_theirs_v6 = "fd78::2";
  std::string veth_ours, veth_theirs;

  // The peer: wireguard-go on its own interface name in "theirs".
  KeyPair peer_keys;
  KeyPair our_keys;
  std::string peer_if;  // e.g. "wgp1234_0"
  std::uint16_t peer_port = 51820;
  std::unique_ptr<Child> peer;
  testutil::TempDir tmp;

  // Starts (or restarts) wireguard-go, sets its key, port and our peer
  // entry (with our endpoint when ours_port != 0), addresses and link up.
  bool StartPeer(std::uint16_t ours_port, const std::string& extra_wg_args = "");
  void StopPeer();
  // The UAPI text that configures our side for this peer.
  std::string OurUAPI(std::uint16_t listen_port, bool with_endpoint, int keepalive = 0) const;
  // Gives kettun (in "ours") the tunnel addresses and brings it up.
  bool ConfigureOurs() const;
  // Pings addr from ns up to `tries` times, one second each; true on reply.
  static bool Ping(const testutil::NetNs& ns, const std::string& addr, int tries = 15);
  // Sends bytes of a fixed pseudo-random stream over TCP from one namespace
  // to a listener at to_addr in the other; true when the digests (SHA-256)
  // of both ends match.
  bool TcpTransfer(const testutil::NetNs& from, const testutil::NetNs& to, const std::string& to_addr,
                   long bytes);
};

}  // namespace ketctl::wg::testing
