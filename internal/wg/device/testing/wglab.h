// Test support for the device's interop tests: two network namespaces
// joined by a veth pair ("ours" and "theirs"), a wireguard-go process run
// as a black-box peer in "theirs", configured with `wg` or over its control
// socket, and our own device on an interface of its own in "ours".
// Everything made here is removed again by the destructors; processes are
// killed by their own PID only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/wg/conn/bind.h"
#include "internal/wg/device/device.h"
#include "internal/wg/tun/tun.h"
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

// Sends request (a get or set operation) on a UAPI control socket, closes
// the sending side and returns everything the device answers.
std::string UapiRequest(const std::string& socket_path, const std::string& request);

// Our device on a TUN interface named by the caller, made in a namespace
// (its threads and sockets live there), as the engine would start it but
// with the offloads chosen; closed by the destructor.
struct OurDevice {
  std::shared_ptr<Tun> tun;
  Bind* bind = nullptr;  // the device's
  std::unique_ptr<Device> dev;
  ~OurDevice();
  // Creates, configures and brings up the device in ns, then gives ifname
  // the two addresses (/24 and /64) and sets it up. "" or what failed.
  std::string Start(const testutil::NetNs& ns, const std::string& ifname, const std::string& uapi,
                    const OffloadSwitches& offloads, const std::string& addr4, const std::string& addr6);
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
  // The wireguard-go that StartPeer runs ($KETCTL_WIREGUARD_GO or PATH's).
  std::string peer_program;
  testutil::TempDir tmp;

  // Starts (or restarts) wireguard-go, sets its key, port and our peer
  // entry (with our endpoint when ours_port != 0), addresses and link up.
  bool StartPeer(std::uint16_t ours_port, const std::string& extra_wg_args = "");
  void StopPeer();
  // The peer's control socket, and a request on it.
  std::string PeerSocket() const { return "/var/run/wireguard/" + peer_if + ".sock"; }
  std::string PeerUapi(const std::string& request) const { return UapiRequest(PeerSocket(), request); }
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
