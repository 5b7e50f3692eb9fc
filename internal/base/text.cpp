/*
 * Decodes and encodes UTF-8, cuts and quotes text, and clears buffers that held secrets. Trimming,
 * field splitting and quoting all step through their input with the one decoder, which reports a
 * bad byte as the error rune with length 1, so they keep moving forward on invalid input. The
 * trimming and splitting functions return views into the caller's text, which has to outlive them.
 * The wiping functions clear a block before it is freed, and growth copies the content to its new
 * block first.
 */
#include "internal/base/text.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/secret.h"

namespace ketctl::base {

// i must be below s.size(). The lead byte gives the count of continuation bytes and the top bits
// of the rune; each further byte adds six bits. E2 82 AC runs through 0x2 and 0x82 to 0x20AC, with
// *len 3. On failure *len stays 1, so the caller resumes at the very next byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1; r = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2; r = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3; r = b0 & 0x07; min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + need >= s.size()) return kRuneError;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  // min turns away overlong forms: C0 80 would give 0, which is below 0x80. Surrogates and values
  // past 0x10FFFF are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *len = need + 1;
  return r;
}

// 0xE9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and its low six bits, 0x29, give A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space rune at s[i], or 0 when s[i] starts no space.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  std::size_t len;
  const char32_t r = DecodeRune(s, i, &len);
  // A properly encoded U+FFFD also decodes as kRuneError, but with length 3; only length 1 marks a
  // bad byte.
  if (r == kRuneError && len == 1) return 0;
  return IsSpace(r) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune (at most 4 bytes).
    std::size_t back = 1;
    // Never steps back past start. For "a" C2 A0, back grows to 2, the decoder gives U+00A0 with
    // len 2, and end drops from 3 to 1.
    while (back < 4 && end - back > start &&
           (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) {
      ++back;
    }
    std::size_t len;
    const char32_t r = DecodeRune(s, end - back, &len);
    // A len other than back means the bytes before end are not one whole rune, so a stray
    // continuation byte is kept as text.
    if (len != back || (r == kRuneError && len == 1) || !IsSpace(r)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (word_start != std::string_view::npos) {
        out.push_back(s.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
      i += n;
    } else {
      // An invalid byte counts as part of a word. Only the first rune of a word sets word_start;
      // the next space, or the end of s, closes it.
      if (word_start == std::string_view::npos) word_start = i;
      std::size_t len;
      DecodeRune(s, i, &len);
      i += len;
    }
  }
  if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
  return out;
}

// n separators give n + 1 pieces: "a,,b" cut at "," gives "a", "" and "b", and an empty s gives
// one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps the count, so an s shorter than prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a shorter s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

namespace {

// Printable in the sense of a quoted error text: graphic characters and the
// ASCII space; other spaces, format characters and private use are escaped.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                       // C1 controls
  if (r == 0xAD) return false;                      // soft hyphen
  if (IsSpace(r)) return false;
  if (r >= 0x200B && r <= 0x200F) return false;     // zero-width and marks
  if (r >= 0x202A && r <= 0x202E) return false;     // bidi embedding
  if (r >= 0x2060 && r <= 0x206F) return false;     // invisible operators
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;     // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;         // noncharacters
  if (r >= 0xF0000) return false;                   // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, &len);
    // The raw byte is shown, as no rune stands for it. A real U+FFFD has len 3 and is copied
    // through below as printable.
    if (r == kRuneError && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

void Wipe(std::string& s) {
  // The whole buffer: bytes past the end may still hold what an erase or a
  // shorter assignment left there, and a short text lives in the object.
  s.resize(s.capacity());
  // explicit_bzero, since a compiler may drop a plain memset of memory that is not read again. The
  // resize above stays within capacity, so it does not reallocate.
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// more must not point into s: on growth the old buffer is wiped before more is read.
void SecretAppend(std::string& s, std::string_view more) {
  if (s.size() + more.size() > s.capacity()) {
    std::string larger;
    // Doubling keeps repeated appends cheap: 28 characters in a capacity of 30, plus 5, reserve
    // max(60, 33) = 60.
    larger.reserve(std::max(s.capacity() * 2, s.size() + more.size()));
    larger.append(s);
    Wipe(s);
    s.swap(larger);
  }
  s.append(more);
}

void WipingFree(void* p) {
  if (p == nullptr) return;
  // The usable size can exceed the size asked for, so the whole block is cleared. p has to come
  // from malloc or its kin.
  explicit_bzero(p, ::malloc_usable_size(p));
  std::free(p);
}

// Takes a new block even to shrink, because realloc itself may move the content and free the old
// block unwiped. With n == 0 the null result means freed, not failed.
void* WipingRealloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    WipingFree(p);
    return nullptr;
  }
  void* q = std::malloc(n);
  // As with realloc, p is still valid and unchanged after a failure, and the caller still owns it.
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  WipingFree(p);
  return q;
}

}  // namespace ketctl::base
