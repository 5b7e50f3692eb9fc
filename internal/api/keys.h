// WireGuard key normalisation: whatever encoding the provisioning service
// uses for a 32-byte key, the configuration text gets 64 lower-case hex
// digits.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ketctl::api {

// Accepts, after trimming and dropping one leading "0x": 64 hex digits of
// either case, or base64 of exactly 32 bytes in the standard or URL-safe
// alphabet, padded or not. Fails with "empty key" or
// "invalid wireguard key encoding".
base::Result<std::string> ToUAPIKey(std::string_view key);

}  // namespace ketctl::api
