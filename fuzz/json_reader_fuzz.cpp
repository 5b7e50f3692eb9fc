// Arbitrary bytes as a session file: the reader must fail cleanly or give a
// record that the writer writes and the reader reads back identically, and
// the written form must be a fixed point. Read piece by piece, as the store
// reads its file, the bytes give the same record or the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/jsonio/jsonio.h"
#include "internal/state/state.h"

namespace {

// The record as the store writes it, or the error's text.
std::string Outcome(const ketctl::base::Result<ketctl::state::Session>& r) {
  return r ? "ok " + ketctl::state::MarshalSession(*r) : "error " + r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = ketctl::state::ParseSession(text);
  // Pieces of 1 to 8 bytes, so that every boundary falls somewhere.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 8;
  const ketctl::jsonio::Source source =
      [&](std::size_t offset, char* buf, std::size_t n) -> ketctl::base::Result<std::size_t> {
    if (offset >= text.size()) return std::size_t{0};
    const std::size_t k = std::min({n, piece, text.size() - offset});
    std::copy_n(text.data() + offset, k, buf);
    return k;
  };
  if (Outcome(session) != Outcome(ketctl::state::ParseSessionFrom(source, size))) __builtin_trap();
  if (!session) return 0;
  const std::string file = ketctl::state::MarshalSession(*session);
  auto again = ketctl::state::ParseSession(file);
  if (!again || !(*again == *session)) __builtin_trap();
  if (ketctl::state::MarshalSession(*again) != file) __builtin_trap();
  return 0;
}
