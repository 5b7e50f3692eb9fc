#include "internal/base/texts.h"

#include <algorithm>

namespace ketctl::base {

PackedTexts::PackedTexts(std::initializer_list<std::string_view> texts) {
  std::size_t bytes = 0;
  for (std::string_view t : texts) bytes += t.size();
  reserve(texts.size(), bytes);
  for (std::string_view t : texts) push_back(t);
}

PackedTexts::PackedTexts(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  reserve(texts.size(), bytes);
  for (const std::string& t : texts) push_back(t);
}

void PackedTexts::reserve(std::size_t count, std::size_t bytes) {
  ends_.reserve(count);
  bytes_.reserve(bytes);
}

void PackedTexts::push_back(std::string_view text) {
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void PackedTexts::clear() {
  bytes_.clear();
  ends_.clear();
}

bool PackedTexts::operator==(const std::vector<std::string>& o) const {
  return size() == o.size() && std::equal(begin(), end(), o.begin());
}

}  // namespace ketctl::base
