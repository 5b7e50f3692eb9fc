// Inside the module: how a key that is not a field's exact name may still
// name it, for both readers.
#pragma once

#include <string_view>

namespace ketctl::jsonio {

// Go's rule: key and name are equal under simple case folding.
bool FoldEqual(std::string_view key, std::string_view name);

}  // namespace ketctl::jsonio
