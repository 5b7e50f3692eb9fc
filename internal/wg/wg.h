// The tunnel engine: the userspace WireGuard device on the TUN interface
// `kettun`, configured from a UAPI text, up until Close.
//
// Start and Close run on the caller's thread; the device runs threads of
// its own in between. Errors go back as values; the device's own error
// reports go to standard output, one line each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/wg/device/device.h"

namespace ketctl::wg {
class ControlSocket;
class Tun;
}  // namespace ketctl::wg

namespace ketctl::wg {

// From device.h: kDefaultMTU, the MTU of kettun when the service names
// none; kRejectAfterTime, how long a session's keys may be used (a tunnel
// whose latest handshake is older carries nothing until the next one
// completes).

// A running tunnel. Only Start makes one.
class Engine {
 public:
  Engine(std::unique_ptr<wg::Device> dev, std::shared_ptr<wg::Tun> tun,
         std::unique_ptr<wg::ControlSocket> control);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops the device and closes the TUN device, so `kettun` disappears;
  // returns when the device's threads have ended. Idempotent.
  base::Status Close();

  // Blocks until the device has stopped: closed by Close, or by itself when
  // its TUN device went away (`ip link del kettun`, a driver reset).
  void Wait();

  // The tunnel's traffic so far, summed over its peers (a session has one):
  // any thread may ask while the engine runs.
  struct Traffic {
    std::string endpoint;              // the first peer's that has one; "" when none
    std::int64_t latest_handshake = 0;  // unix seconds, 0 when none yet
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
  };
  Traffic Stats();

  // The engine's latest error line (what it also writes to standard
  // output): its message and Unix time; empty and 0 before the first.
  using Report = wg::Logger::Report;
  Report LastError();

  wg::Device* device() { return dev_.get(); }

 private:
  std::unique_ptr<wg::ControlSocket> control_;
  std::unique_ptr<wg::Device> dev_;
  std::shared_ptr<wg::Tun> tun_;
};

// A configuration text read once, by the device's own reader
// (UapiParseSet), before anything else happens: what Start applies. Its set
// wipes the keys when it goes.
class Config {
 public:
  // Fails with the reader's error as Start reports it ("wg ipc: IPC error
  // -22: ..."), or with "uapi missing private_key" for a text that sets no
  // private key.
  static base::Result<Config> Parse(std::string_view text);

  const wg::UapiSet& set() const { return set_; }
  // The peers' IPv4 endpoint addresses in dotted decimal, each once, in
  // text order.
  std::vector<std::string> EndpointIPv4s() const;
  // The same for IPv6 endpoints, in the text form `ip` and ipset take.
  std::vector<std::string> EndpointIPv6s() const;

 private:
  explicit Config(wg::UapiSet set) : set_(std::move(set)) {}
  wg::UapiSet set_;
};

// Known-answer tests of the engine's cryptography, to run before the router
// is changed: "crypto self-test failed: <primitives>" when the libraries
// lack or botch one of them.
base::Status SelfTest();

// Creates `kettun` with mtu (kDefaultMTU when below 1), applies config and
// brings the device up. Errors: "create tun kettun: ...", "wg ipc: ...",
// "wg up: ...".
base::Result<std::unique_ptr<Engine>> Start(std::int64_t mtu, const Config& config);
// The same for a text that the device reads as it applies it.
base::Result<std::unique_ptr<Engine>> Start(std::int64_t mtu, std::string_view uapi);

}  // namespace ketctl::wg
