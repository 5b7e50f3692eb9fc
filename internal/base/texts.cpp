/*
 * Packs texts into tagged records inside append-only blocks and reads them back in order.
 * Appending tries the compact network form first and falls back to length and bytes; the iterator
 * decodes one record at a time, following the same layout. A record lies whole within one block,
 * so a text held as bytes can be viewed in place, while a network is written out into the
 * iterator's own buffer. The tags, the length coding and the block-filling rule must therefore
 * change together on both sides.
 */
#include "internal/base/texts.h"

#include <algorithm>
#include <cstring>

namespace ketctl::base {
namespace {

// A record that needs more than this gets a block of its own size.
constexpr std::size_t kBlock = 64 * 1024;

// The first byte of a record: a network's prefix (0 to 32), a bare
// address, or a text of any other kind (its length follows, seven bits a
// byte, then its bytes).
constexpr unsigned char kMaxPrefix = 32;
constexpr unsigned char kAddress = 33;
constexpr unsigned char kText = 34;

// Writes a.b.c.d, and /prefix unless prefix is negative; gives the length.
std::size_t WriteNetwork(const unsigned char* addr, int prefix, char* out) {
  char* p = out;
  auto number = [&p](unsigned v) {
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    number(addr[i]);
  }
  if (prefix >= 0) {
    *p++ = '/';
    number(static_cast<unsigned>(prefix));
  }
  return static_cast<std::size_t>(p - out);
}

// Whether text is an IPv4 network in the one form WriteNetwork gives back:
// then its address and its prefix (-1 for a bare address).
bool AsNetwork(std::string_view text, unsigned char* addr, int* prefix) {
  if (text.size() < 7 || text.size() > 18) return false;
  std::size_t i = 0;
  auto number = [&](unsigned max, unsigned* v) {
    const std::size_t start = i;
    *v = 0;
    // Three digits at most, so *v cannot overflow; a fourth is left in place and fails the check
    // for the next separator.
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      *v = *v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    return i > start && *v <= max;
  };
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= text.size() || text[i++] != '.')) return false;
    unsigned v = 0;
    if (!number(255, &v)) return false;
    addr[part] = static_cast<unsigned char>(v);
  }
  *prefix = -1;
  if (i < text.size()) {
    if (text[i++] != '/') return false;
    unsigned v = 0;
    if (!number(kMaxPrefix, &v)) return false;
    *prefix = static_cast<int>(v);
  }
  if (i != text.size()) return false;
  // Leading zeros ("01.2.3.4", "1.2.3.4/08") read back otherwise.
  char again[20];
  return std::string_view(again, WriteNetwork(addr, *prefix, again)) == text;
}

}  // namespace

PackedTexts::PackedTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) push_back(t);
}

PackedTexts::PackedTexts(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) push_back(t);
}

void PackedTexts::reserve(std::size_t /*count*/, std::size_t bytes) {
  // Makes room only for the vectors that describe the blocks. If this outer vector reallocates,
  // they are moved and their buffers stay where they are.
  blocks_.reserve(blocks_.size() + bytes / (kBlock * 4) + 1);
}

void PackedTexts::push_back(std::string_view text) {
  unsigned char record[24];
  std::size_t n = 0;
  int prefix = -1;
  // A failed attempt may leave bytes in record; the branch for other texts overwrites those it
  // uses.
  if (AsNetwork(text, record + 1, &prefix)) {
    record[0] = prefix < 0 ? kAddress : static_cast<unsigned char>(prefix);
    n = 5;
  } else {
    record[n++] = kText;
    std::size_t len = text.size();
    do {
      // Low seven bits first, the top bit set while more follow: a length of 200 becomes C8 01.
      record[n++] = static_cast<unsigned char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
      len >>= 7;
    } while (len != 0);
  }
  const std::size_t need = n + (record[0] == kText ? text.size() : 0);
  // Opening a block before the current one would overflow keeps the inserts below from
  // reallocating it. The real capacity is read because a copied list's blocks may have no spare
  // room.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlock, need));
  }
  std::vector<char>& block = blocks_.back();
  block.insert(block.end(), record, record + n);
  if (record[0] == kText) block.insert(block.end(), text.begin(), text.end());
  ++count_;
}

void PackedTexts::clear() {
  blocks_.clear();
  count_ = 0;
}

std::size_t PackedTexts::record_bytes() const {
  std::size_t n = 0;
  for (const std::vector<char>& b : blocks_) n += b.size();
  return n;
}

bool PackedTexts::operator==(const PackedTexts& o) const {
  // Compares texts, not blocks, as equal lists may be split into blocks differently. The size test
  // keeps std::equal from running past the end of o.
  return size() == o.size() && std::equal(begin(), end(), o.begin());
}

bool PackedTexts::operator==(const std::vector<std::string>& o) const {
  return size() == o.size() && std::equal(begin(), end(), o.begin());
}

PackedTexts::const_iterator::const_iterator(const PackedTexts* list, std::size_t i)
    : list_(list), i_(i) {
  // The end iterator has no record to decode; comparison looks at i_ alone, so its block position
  // does not matter.
  if (i_ < list_->count_) decode();
}

PackedTexts::const_iterator& PackedTexts::const_iterator::operator=(const const_iterator& o) {
  list_ = o.list_;
  i_ = o.i_;
  block_ = o.block_;
  at_ = o.at_;
  next_ = o.next_;
  std::memcpy(buf_, o.buf_, sizeof buf_);
  text_ = o.text_;
  // A network's text lies in the source iterator's buffer, so the view is pointed at this one's
  // copy. A view into a block is kept as it is.
  if (text_.data() == o.buf_) text_ = std::string_view(buf_, text_.size());
  return *this;
}

PackedTexts::const_iterator& PackedTexts::const_iterator::operator++() {
  ++i_;
  at_ = next_;
  // Past the last record decode would look for a block that does not exist.
  if (i_ < list_->count_) {
    decode();
  } else {
    text_ = {};
  }
  return *this;
}

// Requires a record at or after at_. When at_ has reached the end of a block, the record is the
// first of the next.
void PackedTexts::const_iterator::decode() {
  while (at_ >= list_->blocks_[block_].size()) {
    ++block_;
    at_ = 0;
  }
  const std::vector<char>& block = list_->blocks_[block_];
  const auto* p = reinterpret_cast<const unsigned char*>(block.data()) + at_;
  if (p[0] != kText) {
    text_ = std::string_view(buf_, WriteNetwork(p + 1, p[0] == kAddress ? -1 : p[0], buf_));
    next_ = at_ + 5;
    return;
  }
  // For the bytes 22 C8 01, len is 0x48 + (1 << 7) = 200 and k ends at 3, so the text starts at
  // at_ + 3 and next_ is at_ + 203.
  std::size_t len = 0, k = 1;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = p[k++];
    len |= std::size_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  text_ = std::string_view(block.data() + at_ + k, len);
  next_ = at_ + k + len;
}

}  // namespace ketctl::base
