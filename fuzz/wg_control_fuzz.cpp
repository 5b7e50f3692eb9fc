// Arbitrary bytes as what a client writes to the device's control socket,
// read in pieces whose size the first byte picks. Every set handed on must
// have been complete in the input (its closing blank line included), and
// applying it, after the whole-operation limit check, to a model of the
// device (real allowed-IPs table, peers by key) must keep the peer and
// allowed-IP counts within the limits. A set that fails the check changes
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/wg/device/allowedips.h"
#include "internal/wg/ipc/control.h"
#include "internal/wg/device/uapi.h"

namespace wg = ketctl::wg;

namespace {

constexpr wg::UapiLimits kLimits{4, 8};

class Model : public wg::ControlHandler {
 public:
  Model(std::string_view input, std::size_t piece) : input_(input), rest_(input), piece_(piece) {}

  std::size_t Read(char* buf, std::size_t room) override {
    const std::size_t n = std::min({room, piece_, rest_.size()});
    std::copy_n(rest_.data(), n, buf);
    rest_.remove_prefix(n);
    return n;
  }
  bool Write(std::string_view) override { return true; }
  std::string Get() override { return "listen_port=1\n"; }

  int Set(std::string_view text) override {
    // Handed on only when "set=1", its lines and the blank line all came.
    if (input_.find("set=1\n" + std::string(text) + "\n") == std::string_view::npos) __builtin_trap();
    auto set = wg::UapiParseSet(text);
    if (!set) return -wg::UapiErrorCode(set.error());
    wg::UapiDeviceCounts counts;
    counts.peers = peers_.size();
    counts.allowed_ips = table_.size();
    counts.has_peer = [this](const wg::Key& k) { return peers_.contains(k); };
    const std::size_t peers_before = peers_.size(), allowed_before = table_.size();
    if (auto st = wg::UapiCheckLimits(*set, counts, kLimits); !st) {
      if (peers_.size() != peers_before || table_.size() != allowed_before) __builtin_trap();
      return 22;
    }
    // As the device applies it.
    if (set->replace_peers) {
      for (auto& [key, tag] : peers_) table_.RemoveByPeer(Tag(tag));
      peers_.clear();
    }
    for (const wg::UapiPeer& op : set->peers) {
      auto it = peers_.find(op.public_key);
      if (op.remove) {
        if (it != peers_.end()) {
          table_.RemoveByPeer(Tag(it->second));
          peers_.erase(it);
        }
        continue;
      }
      if (it == peers_.end()) {
        if (op.update_only) continue;
        it = peers_.emplace(op.public_key, std::make_unique<int>(0)).first;
      }
      if (op.replace_allowed_ips) table_.RemoveByPeer(Tag(it->second));
      for (const wg::IpPrefix& p : op.allowed_ips) table_.Insert(p, Tag(it->second));
    }
    if (peers_.size() > kLimits.max_peers || table_.size() > kLimits.max_allowed_ips) __builtin_trap();
    return 0;
  }

 private:
  static wg::Peer* Tag(const std::unique_ptr<int>& t) { return reinterpret_cast<wg::Peer*>(t.get()); }

  std::string_view input_, rest_;
  std::size_t piece_;
  std::map<wg::Key, std::unique_ptr<int>> peers_;
  wg::AllowedIps table_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Model m(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 64);
  wg::ServeControl(m);
  return 0;
}
