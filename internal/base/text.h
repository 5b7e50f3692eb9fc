// Text helpers shared by every module: UTF-8 decoding, trimming and splitting
// by Unicode white space, and double-quoted escaping for error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ketctl::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at s[i]. Sets *len to the bytes it used (1 for
// an invalid byte, which decodes as kRuneError with *len == 1).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// separator spaces (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// Leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);
// The text cut at every run of white space, empty pieces dropped.
std::vector<std::string_view> Fields(std::string_view s);
// The text cut at every occurrence of sep, empty pieces kept.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// ASCII-only case folding.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The text in double quotes with quotes, backslashes, control characters and
// invalid bytes escaped (\n, \t, \x00, \u00a0 ...); printable non-ASCII kept.
std::string Quote(std::string_view s);

// Overwrites a secret's characters before its memory can be reused, and
// empties s.
void Wipe(std::string& s);

// Joins with a separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace ketctl::base
