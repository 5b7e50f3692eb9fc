// Arbitrary bytes as a session file: the reader must fail cleanly or give a
// record that the writer writes and the reader reads back identically, and
// the written form must be a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = ketctl::state::ParseSession(text);
  if (!session) return 0;
  const std::string file = ketctl::state::MarshalSession(*session);
  auto again = ketctl::state::ParseSession(file);
  if (!again || !(*again == *session)) __builtin_trap();
  if (ketctl::state::MarshalSession(*again) != file) __builtin_trap();
  return 0;
}
