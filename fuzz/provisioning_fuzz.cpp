// Arbitrary bytes as the provisioning service's answers. The first byte
// picks the answer: a login answer goes through the reader and BuildUAPI,
// whose text must then reach the engine with well-formed keys; a route
// list goes through the reader; a key text goes through ToUAPIKey. Keys
// come out as 64 lower-case hexadecimal digits and normalise to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/keys.h"
#include "internal/base/text.h"
#include "internal/wg/device/uapi.h"

namespace {

namespace api = ketctl::api;

bool IsNormalKey(std::string_view k) {
  if (k.size() != 64) return false;
  for (char c : k) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckKey(std::string_view text) {
  auto k = api::ToUAPIKey(text);
  if (!k) return;
  if (!IsNormalKey(*k)) __builtin_trap();
  auto again = api::ToUAPIKey(*k);
  if (!again || *again != *k) __builtin_trap();
}

void CheckLogin(std::string_view body) {
  auto info = api::ParseGetInfoResponse(body);
  if (!info) return;
  CheckKey(info->PrivateKey);
  CheckKey(info->PublicKey);
  auto text = api::BuildUAPI(*info);
  if (!text) return;
  if (!ketctl::base::TrimSpace(info->WireGuardConfig).empty()) {
    // The service's own text is used whole.
    if (*text != ketctl::base::TrimSpace(info->WireGuardConfig)) __builtin_trap();
    return;
  }
  // A built text: its device lines and its peer's key are always valid;
  // only the endpoint and the networks, passed on as the service sent
  // them, may be refused by the engine.
  auto set = ketctl::wg::UapiParseSet(*text);
  if (set) {
    if (!set->private_key || !set->replace_peers || set->peers.empty()) __builtin_trap();
    return;
  }
  // A line break inside those values starts a line of the service's
  // choosing, no more than a wireguard_config of its own could hold.
  if (info->Endpoint.find('\n') != std::string::npos || info->AllowedIPs.find('\n') != std::string::npos) {
    return;
  }
  const std::string_view m = set.error().message();
  if (!m.starts_with("IPC error -22: failed to set endpoint ") &&
      !m.starts_with("IPC error -22: failed to set allowed ip: ") &&
      ketctl::wg::UapiErrorCode(set.error()) != ketctl::wg::kUapiErrorIo) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckLogin(body);
      break;
    case 1:
      (void)api::ParseGetRoutesResponse(body);
      break;
    default:
      CheckKey(body);
      break;
  }
  return 0;
}
