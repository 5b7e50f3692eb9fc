// Arbitrary bytes as the provisioning service's answers. The first byte
// picks the answer: a login answer goes through the reader and BuildUAPI,
// whose text must then reach the engine with well-formed keys; a route
// list goes through the reader that reads it as it arrives, which must
// give the same list or error cut into pieces anywhere, and the list or
// refusal of the whole-text reader (its very error where the text is valid
// UTF-8, whose offsets the whole-text reader does not shift); a key text
// goes through ToUAPIKey. Keys
// come out as 64 lower-case hexadecimal digits and normalise to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/keys.h"
#include "internal/base/text.h"
#include "internal/jsonio/jsonio.h"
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

struct RoutesOnly {
  ketctl::jsonio::PackedList Routes;
};
constexpr ketctl::jsonio::Field<RoutesOnly> kRoutesOnlyFields[] = {{"routes", &RoutesOnly::Routes}};

std::string Outcome(const ketctl::base::Result<ketctl::jsonio::PackedList>& r, bool message) {
  if (!r) return message ? "error " + r.error().message() : "error";
  if (!*r) return "absent";
  std::string out = "list";
  for (std::string_view t : **r) out.append(1, '\0').append(t);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (ketctl::base::DecodeRune(s, i, &len) == ketctl::base::kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

void CheckRoutes(std::string_view body, std::size_t piece) {
  const auto whole = api::ParseGetRoutesResponse(body);
  ketctl::jsonio::ListReader reader("routes");
  for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(body.substr(at, piece));
  if (Outcome(whole, true) != Outcome(reader.Finish(), true)) __builtin_trap();
  auto read = ketctl::jsonio::Read<RoutesOnly>(body, kRoutesOnlyFields);
  const auto other = read ? ketctl::base::Result<ketctl::jsonio::PackedList>(std::move(read->Routes))
                          : ketctl::base::Fail(read.error());
  const bool message = ValidUTF8(body);
  if (Outcome(whole, message) != Outcome(other, message)) __builtin_trap();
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
      CheckRoutes(body, 1 + data[0] / 3 % 7);
      break;
    default:
      CheckKey(body);
      break;
  }
  return 0;
}
