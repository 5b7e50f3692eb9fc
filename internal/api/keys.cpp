#include "internal/api/keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/text.h"

namespace ketctl::api {
namespace {

constexpr std::size_t kKeyLen = 32;

using Alphabet = std::array<std::int8_t, 256>;

constexpr Alphabet MakeAlphabet(char c62, char c63) {
  Alphabet a{};
  for (auto& v : a) v = -1;
  for (int i = 0; i < 26; ++i) {
    a[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    a[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) a[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  a[static_cast<unsigned char>(c62)] = 62;
  a[static_cast<unsigned char>(c63)] = 63;
  return a;
}

constexpr Alphabet kStd = MakeAlphabet('+', '/');
constexpr Alphabet kURL = MakeAlphabet('-', '_');

// Base64 as keys are found in the wild: line feeds and carriage returns are
// skipped wherever they stand, leftover low bits of the last character are
// not required to be zero. With padding, the text must end with exactly the
// "=" its length calls for; without, "=" is a foreign character.
bool DecodeBase64(std::string_view in, const Alphabet& alphabet, bool padded, std::string* out) {
  std::string text;
  // A private key's text: wiped on every way out.
  struct WipeText {
    std::string& text;
    ~WipeText() { base::Wipe(text); }
  } wipe{text};
  text.reserve(in.size());
  for (const char c : in) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return false;
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    const std::size_t pad = text.size() - data_len;
    if (pad > 2) return false;
    // A quantum of 2 data characters takes "==", of 3 takes "=".
    if (pad != 0 && data_len % 4 != 4 - pad) return false;
  }
  if (data_len % 4 == 1) return false;

  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t v = alphabet[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// The key as 64 lower-case hex digits when text is the base64 form of 32
// bytes (standard or URL alphabet, padded or not).
std::optional<std::string> FromBase64(std::string_view text) {
  struct Variant {
    const Alphabet* alphabet;
    bool padded;
  };
  static constexpr Variant kVariants[] = {{&kStd, true}, {&kStd, false}, {&kURL, true}, {&kURL, false}};
  std::string raw;
  std::optional<std::string> hex;
  for (const Variant& v : kVariants) {
    if (DecodeBase64(text, *v.alphabet, v.padded, &raw) && raw.size() == kKeyLen) {
      hex = ToHex(raw);
      break;
    }
  }
  base::Wipe(raw);
  return hex;
}

}  // namespace

base::Result<std::string> ToUAPIKey(std::string_view key) {
  const std::string_view text = base::TrimSpace(key);
  // A base64 key's text may itself begin with "0x" (one key in 4096): the
  // whole text is read as base64 before "0x" is taken for a hex prefix.
  if (auto hex = FromBase64(text)) return std::move(*hex);
  std::string_view k = text;
  if (base::HasPrefix(k, "0x")) k.remove_prefix(2);
  if (k.empty()) return base::Fail("empty key");

  if (k.size() == 2 * kKeyLen) {
    bool hex = true;
    for (const char c : k) hex = hex && IsHexDigit(c);
    if (hex) return base::ToLowerASCII(k);
  }
  if (auto hex = FromBase64(k)) return std::move(*hex);
  return base::Fail("invalid wireguard key encoding");
}

}  // namespace ketctl::api
