#include "internal/wg/wg.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "internal/base/names.h"
#include "internal/wg/conn/bind.h"
#include "internal/wg/ipc/control.h"
#include "internal/wg/device/crypto.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/logger.h"
#include "internal/wg/device/uapi.h"
#include "internal/wg/tun/tun.h"

namespace ketctl::wg {

base::Result<Config> Config::Parse(std::string_view text) {
  // A text with no private key at all (empty, or another format) is named
  // as such before the parser's first complaint about it.
  if (text.find("private_key=") == std::string_view::npos) return base::Fail("uapi missing private_key");
  auto set = wg::UapiParseSet(text);
  if (!set) return base::Fail(base::Wrap("wg ipc", set.error()));
  if (!set->private_key) return base::Fail("uapi missing private_key");
  return Config(std::move(*set));
}

namespace {

std::vector<std::string> endpointIPs(const wg::UapiSet& set, bool v6) {
  std::vector<std::string> out;
  for (const wg::UapiPeer& peer : set.peers) {
    if (!peer.endpoint || (v6 ? !peer.endpoint->addr.is_v6() : !peer.endpoint->addr.is_v4())) continue;
    std::string ip = peer.endpoint->addr.ToString();
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace

std::vector<std::string> Config::EndpointIPv4s() const { return endpointIPs(set_, false); }
std::vector<std::string> Config::EndpointIPv6s() const { return endpointIPs(set_, true); }

base::Status SelfTest() { return wg::CryptoSelfTest(); }

Engine::Engine(std::unique_ptr<wg::Device> dev, std::shared_ptr<wg::Tun> tun,
               std::unique_ptr<wg::ControlSocket> control)
    : control_(std::move(control)), dev_(std::move(dev)), tun_(std::move(tun)) {}

// Best effort: an owner that wants to know how the TUN device closed calls
// Close first.
Engine::~Engine() { (void)Close(); }

base::Status Engine::Close() {
  if (control_) control_->Close();
  if (dev_) dev_->Close();
  if (tun_) return tun_->Close();
  return {};
}

Engine::Traffic Engine::Stats() {
  Traffic t;
  if (!dev_) return t;
  for (const wg::Device::PeerTraffic& p : dev_->Traffic()) {
    if (t.endpoint.empty()) t.endpoint = p.endpoint;
    t.latest_handshake = std::max(t.latest_handshake, p.last_handshake_unix_nano / 1000000000);
    t.rx_bytes += p.rx_bytes;
    t.tx_bytes += p.tx_bytes;
  }
  return t;
}

Engine::Report Engine::LastError() {
  if (!dev_) return {};
  return dev_->log().LastError();
}

void Engine::Wait() {
  if (dev_) dev_->Wait();
}

namespace {

// Start's steps around the configuration, which configure applies to the
// new device and reports to its log as IpcSet does.
base::Result<std::unique_ptr<Engine>> StartWith(
    std::int64_t mtu, const std::function<base::Status(wg::Device&)>& configure) {
  if (mtu < 1) mtu = kDefaultMTU;
  if (mtu > INT32_MAX) mtu = INT32_MAX;  // the kernel refuses it with its own error
  // KETCTL_OFFLOAD is read here once, for the TUN device and the bind alike.
  const OffloadSwitches offloads = OffloadSwitches::FromEnv();
  auto tun = wg::Tun::Create(base::kTunName, static_cast<int>(mtu), offloads);
  if (!tun) return base::Fail(base::Wrap(fmt::format("create tun {}", base::kTunName), tun.error()));
  std::shared_ptr<wg::Tun> t = std::move(*tun);
  auto logger = std::make_shared<wg::Logger>(wg::Logger::Level::kError, "");
  // Packet threads report through it: a slow or closed reader of our output
  // must neither stall the data path nor end the process.
  logger->MakeBestEffort();
  auto dev = wg::Device::Create(t, std::make_unique<wg::Bind>(wg::BindOptions{.gro = offloads.gro}), logger);
  if (auto st = configure(*dev); !st) {
    (void)t->Close();  // best effort: the configuration's error is the one to report
    // Without its TUN device the device closes itself; the destructor waits for it.
    return base::Fail(base::Wrap("wg ipc", st.error()));
  }
  if (auto st = dev->Up(); !st) {
    (void)t->Close();  // best effort: the error of up is the one to report
    return base::Fail(base::Wrap("wg up", st.error()));
  }
  // `wg` finds the device by this socket; a failure to offer it (another
  // device of the same name holds it) leaves the tunnel itself working.
  wg::Device* d = dev.get();
  wg::UapiHandler handler{
      .Get = [d] { return d->IpcGet(); },
      .Set = [d](std::string_view text) { return d->IpcSet(text); },
  };
  // The engine closes the socket before the device goes.
  auto control = wg::ControlSocket::Listen(std::move(handler), base::kTunName);
  return std::make_unique<Engine>(std::move(dev), std::move(t),
                                  control ? std::move(*control) : nullptr);
}

}  // namespace

base::Result<std::unique_ptr<Engine>> Start(std::int64_t mtu, const Config& config) {
  return StartWith(mtu, [&config](wg::Device& dev) {
    auto st = dev.IpcSetOperation(config.set());
    if (!st) dev.log().Error(st.error().message());
    return st;
  });
}

base::Result<std::unique_ptr<Engine>> Start(std::int64_t mtu, std::string_view uapi) {
  return StartWith(mtu, [uapi](wg::Device& dev) { return dev.IpcSet(uapi); });
}

}  // namespace ketctl::wg
