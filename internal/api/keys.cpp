#include "internal/api/keys.h"

#include <array>
#include <cstdint>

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

}  // namespace

base::Result<std::string> ToUAPIKey(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (base::HasPrefix(k, "0x")) k.remove_prefix(2);
  if (k.empty()) return base::Fail("empty key");

  if (k.size() == 2 * kKeyLen) {
    bool hex = true;
    for (const char c : k) hex = hex && IsHexDigit(c);
    if (hex) return base::ToLowerASCII(k);
  }

  struct Variant {
    const Alphabet* alphabet;
    bool padded;
  };
  static constexpr Variant kVariants[] = {{&kStd, true}, {&kStd, false}, {&kURL, true}, {&kURL, false}};
  std::string raw;
  for (const Variant& v : kVariants) {
    if (DecodeBase64(k, *v.alphabet, v.padded, &raw) && raw.size() == kKeyLen) {
      std::string hex = ToHex(raw);
      raw.assign(raw.size(), '\0');
      return hex;
    }
  }
  raw.assign(raw.size(), '\0');
  return base::Fail("invalid wireguard key encoding");
}

}  // namespace ketctl::api
