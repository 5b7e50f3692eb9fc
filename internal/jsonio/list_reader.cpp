// The incremental reader of one packed list (ListReader): a lexer and a
// parser driven one byte at a time, so that a piece may end anywhere (in
// an escape, a number, a UTF-8 sequence). It judges the text as the
// whole-text reader does: a syntax error anywhere wins over a value of the
// wrong type, whose first one is reported; errors name the offset of the
// byte the parser stopped at (the last byte of an unexpected token).
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/jsonio/fold.h"
#include "internal/jsonio/jsonio.h"

namespace ketctl::jsonio {
namespace {

// Number states: after '-', after a leading 0, in the integer's digits,
// after '.', in the fraction, after e or E, after the exponent's sign, in
// the exponent. A number may end in kZero, kInt, kFrac and kExp only.
enum : unsigned char { kMinus = 1, kZero, kInt, kDot, kFrac, kE, kSign, kExp };

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that are no valid UTF-8 sequence's first read as the start of
// U+FFFD, as the whole-text reader, which rewrites them first, sees them.
unsigned char AsRewritten(unsigned char c) { return (c >= 0x80 && c < 0xC2) || c >= 0xF5 ? 0xEF : c; }

}  // namespace

void ListReader::Feed(std::string_view piece) {
  for (const char ch : piece) {
    if (syntax_) return;
    const auto c = static_cast<unsigned char>(ch);
    byte(c);
    prev_ = c;
    ++pos_;
  }
}

base::Result<PackedList> ListReader::Finish() {
  if (!syntax_) {
    if (lex_ == Lex::kBom) {
      endBom();
    } else if (lex_ == Lex::kNumber &&
               (number_state_ == kZero || number_state_ == kInt || number_state_ == kFrac ||
                number_state_ == kExp)) {
      endNumber();
    }
  }
  if (!syntax_ && (lex_ != Lex::kNone || expect_ != Expect::kEnd)) {
    syntax_ = base::Error("json: unexpected end of input");
  }
  if (syntax_) return base::Fail(*syntax_);
  if (type_) return base::Fail(*type_);
  return std::move(list_);
}

// A text that starts with the byte 0xEF fails at once, as the whole-text
// reader fails it: a byte-order mark by name, anything else where the
// parser, looking for one in the text rewritten, stops.
void ListReader::endBom() {
  if (head_ == "\xEF\xBB\xBF") {
    syntax_ = base::Error("json: invalid character 0xef at offset 0");
    return;
  }
  std::size_t len = 0;
  const char32_t r = base::DecodeRune(head_, 0, &len);
  const std::string seen = r == base::kRuneError && len == 1 ? "\xEF\xBF\xBD" : head_;
  const auto b1 = static_cast<unsigned char>(seen[1]);
  if (b1 != 0xBB) return syntaxAt(1, b1);
  syntaxAt(2, static_cast<unsigned char>(seen[2]));
}

void ListReader::syntaxAt(std::size_t at, unsigned char c) {
  if (syntax_) return;
  if (c > 0x20 && c < 0x7F) {
    syntax_ = base::Error(
        fmt::format("json: invalid character '{}' at offset {}", static_cast<char>(c), at));
  } else {
    syntax_ = base::Error(fmt::format("json: invalid byte 0x{:02x} at offset {}", c, at));
  }
}

void ListReader::typeError(std::string_view what) {
  if (type_) return;
  if (stack_.empty()) {
    type_ = base::Error(fmt::format("json: cannot unmarshal {} into an object", what));
  } else if (inList()) {
    type_ = base::Error(fmt::format("json: cannot unmarshal {} into element of {} of type string",
                                    what, base::Quote(key_)));
  } else {
    type_ = base::Error(fmt::format("json: cannot unmarshal {} into field {} of type []string",
                                    what, base::Quote(key_)));
  }
}

bool ListReader::inList() const {
  return list_depth_ != 0 && skip_from_ == 0 && stack_.size() == list_depth_;
}

void ListReader::byte(unsigned char c) {
  switch (lex_) {
    case Lex::kNone: break;
    case Lex::kBom:
      head_.push_back(static_cast<char>(c));
      if (head_.size() == 3) endBom();
      return;
    case Lex::kString:
      if (c == '"') {
        last_ = pos_;
        endString();
      } else if (c == '\\') {
        lex_ = Lex::kEscape;
      } else if (c < 0x20) {
        syntaxAt(pos_, c);
      } else {
        settle();
        text_.push_back(static_cast<char>(c));
        raw_high_ = raw_high_ || c >= 0x80;
      }
      return;
    case Lex::kEscape: {
      char out = 0;
      switch (c) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u':
          lex_ = Lex::kUnicode;
          unit_ = 0;
          unit_digits_ = 0;
          return;
        default: syntaxAt(pos_, c); return;
      }
      settle();
      text_.push_back(out);
      lex_ = Lex::kString;
      return;
    }
    case Lex::kUnicode: {
      const int v = HexValue(c);
      if (v < 0) {
        syntaxAt(pos_, c);
        return;
      }
      unit_ = unit_ * 16 + static_cast<unsigned>(v);
      if (++unit_digits_ == 4) {
        lex_ = Lex::kString;
        unit(unit_);
      }
      return;
    }
    case Lex::kLiteral:
      if (c != static_cast<unsigned char>(literal_[literal_at_])) {
        syntaxAt(pos_, c);
        return;
      }
      if (++literal_at_ == literal_.size()) {
        last_ = pos_;
        lex_ = Lex::kNone;
        value(literal_token_, c);
      }
      return;
    case Lex::kNumber:
      if (numberByte(c)) return;
      // The number ended before c, which starts what follows.
      break;
  }
  if (syntax_ || IsSpace(c)) return;
  startToken(c);
}

void ListReader::startToken(unsigned char c) {
  switch (c) {
    case '{': open(true, c); return;
    case '[': open(false, c); return;
    case '}': close(true, c); return;
    case ']': close(false, c); return;
    case ':':
      if (expect_ != Expect::kColon) return syntaxAt(pos_, c);
      expect_ = Expect::kValue;
      return;
    case ',':
      if (expect_ != Expect::kCommaOrEnd || stack_.empty()) return syntaxAt(pos_, c);
      expect_ = stack_.back() ? Expect::kKey : Expect::kValue;
      if (stack_.size() == 1) member_value_ = false;
      return;
    case '"':
      lex_ = Lex::kString;
      text_.clear();
      raw_high_ = false;
      pending_high_ = 0;
      return;
    case 't':
      literal_ = "true";
      literal_token_ = Token::kBool;
      break;
    case 'f':
      literal_ = "false";
      literal_token_ = Token::kBool;
      break;
    case 'n':
      literal_ = "null";
      literal_token_ = Token::kNull;
      break;
    default:
      if (c == '-' || IsDigit(c)) {
        lex_ = Lex::kNumber;
        number_.assign(1, static_cast<char>(c));
        number_state_ = c == '-' ? kMinus : c == '0' ? kZero : kInt;
        return;
      }
      if (pos_ == 0 && c == 0xEF) {
        lex_ = Lex::kBom;
        head_.assign(1, static_cast<char>(c));
        return;
      }
      return syntaxAt(pos_, AsRewritten(c));
  }
  lex_ = Lex::kLiteral;
  literal_at_ = 1;
}

bool ListReader::numberByte(unsigned char c) {
  const bool digit = IsDigit(c);
  const bool e = c == 'e' || c == 'E';
  unsigned char next = 0;  // 0: the number ends before c
  switch (number_state_) {
    case kMinus:
      if (!digit) {
        syntaxAt(pos_, AsRewritten(c));
        return true;
      }
      next = c == '0' ? kZero : kInt;
      break;
    case kZero: next = c == '.' ? kDot : e ? kE : 0; break;
    case kInt: next = digit ? kInt : c == '.' ? kDot : e ? kE : 0; break;
    case kDot:
    case kFrac:
      if (!digit && number_state_ == kDot) {
        syntaxAt(pos_, AsRewritten(c));
        return true;
      }
      next = digit ? kFrac : e ? kE : 0;
      break;
    case kE:
    case kSign:
      if (digit) {
        next = kExp;
      } else if (number_state_ == kE && (c == '+' || c == '-')) {
        next = kSign;
      } else {
        syntaxAt(pos_, AsRewritten(c));
        return true;
      }
      break;
    case kExp: next = digit ? kExp : 0; break;
    default: break;
  }
  if (next != 0) {
    number_state_ = next;
    number_.push_back(static_cast<char>(c));
    return true;
  }
  endNumber();
  return false;
}

void ListReader::endNumber() {
  last_ = pos_ - 1;
  lex_ = Lex::kNone;
  // A number past the range of a double is refused as malformed, as the
  // whole-text reader's parser refuses it, at its last byte.
  if (std::isinf(std::strtod(number_.c_str(), nullptr))) return syntaxAt(last_, prev_);
  value(Token::kNumber, prev_);
}

void ListReader::settle() {
  // A high half alone reads as U+FFFD, as an unpaired escape does.
  if (pending_high_ == 0) return;
  base::AppendRune(text_, base::kRuneError);
  pending_high_ = 0;
}

void ListReader::unit(unsigned u) {
  if (pending_high_ != 0 && u >= 0xDC00 && u <= 0xDFFF) {
    base::AppendRune(text_, 0x10000 + ((pending_high_ - 0xD800) << 10) + (u - 0xDC00));
    pending_high_ = 0;
    return;
  }
  settle();
  if (u >= 0xD800 && u <= 0xDBFF) {
    pending_high_ = u;
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    base::AppendRune(text_, base::kRuneError);
  } else {
    base::AppendRune(text_, static_cast<char32_t>(u));
  }
}

void ListReader::endString() {
  lex_ = Lex::kNone;
  settle();
  if (raw_high_) {
    // Invalid UTF-8 reads as U+FFFD, one for each byte that is not part of
    // a valid sequence.
    std::string clean;
    clean.reserve(text_.size() + 8);
    for (std::size_t i = 0; i < text_.size();) {
      std::size_t len = 0;
      const char32_t r = base::DecodeRune(text_, i, &len);
      if (r == base::kRuneError && len == 1) {
        clean.append("\xEF\xBF\xBD");
      } else {
        clean.append(text_, i, len);
      }
      i += len;
    }
    text_.swap(clean);
  }
  if (expect_ == Expect::kKeyOrEnd || expect_ == Expect::kKey) {
    if (stack_.size() == 1 && skip_from_ == 0) {
      member_value_ = text_ == key_ || FoldEqual(text_, key_);
    }
    expect_ = Expect::kColon;
    return;
  }
  value(Token::kString, '"');
}

void ListReader::value(Token t, unsigned char last_byte) {
  if (expect_ != Expect::kValue && expect_ != Expect::kValueOrEnd) {
    return syntaxAt(last_, last_byte);
  }
  if (skip_from_ == 0) {
    const std::string_view what =
        t == Token::kString ? "string" : t == Token::kNumber ? "number" : "bool";
    if (stack_.empty()) {
      if (t != Token::kNull) typeError(what);
    } else if (inList()) {
      if (t == Token::kString) {
        reading_->push_back(text_);
      } else if (t == Token::kNull) {
        reading_->push_back("");  // null reads as ""
      } else {
        typeError(what);
      }
    } else if (stack_.size() == 1 && member_value_) {
      if (t == Token::kNull) {
        list_ = std::nullopt;
      } else {
        typeError(what);
      }
    }
  }
  afterValue();
}

void ListReader::open(bool object, unsigned char c) {
  if (expect_ != Expect::kValue && expect_ != Expect::kValueOrEnd) return syntaxAt(pos_, c);
  const std::string_view what = object ? "object" : "array";
  if (skip_from_ == 0) {
    bool skip = true;
    if (stack_.empty()) {
      skip = !object;
      if (!object) typeError(what);
    } else if (inList()) {
      typeError(what);
    } else if (stack_.size() == 1 && member_value_) {
      if (object) {
        typeError(what);
      } else {
        // A member given twice: the later list wins when it is whole.
        reading_.emplace();
        list_depth_ = stack_.size() + 1;
        skip = false;
      }
    }
    if (skip) skip_from_ = stack_.size() + 1;
  }
  stack_.push_back(object);
  expect_ = object ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
}

void ListReader::close(bool object, unsigned char c) {
  const bool empty_ok = object ? expect_ == Expect::kKeyOrEnd : expect_ == Expect::kValueOrEnd;
  if (stack_.empty() || stack_.back() != object || !(empty_ok || expect_ == Expect::kCommaOrEnd)) {
    return syntaxAt(pos_, c);
  }
  if (skip_from_ == stack_.size()) {
    skip_from_ = 0;
  } else if (skip_from_ == 0 && list_depth_ == stack_.size()) {
    list_ = std::move(reading_);
    reading_.reset();
    list_depth_ = 0;
  }
  stack_.pop_back();
  afterValue();
}

void ListReader::afterValue() {
  if (stack_.empty()) {
    expect_ = Expect::kEnd;
    return;
  }
  expect_ = Expect::kCommaOrEnd;
  if (stack_.size() == 1) member_value_ = false;
}

}  // namespace ketctl::jsonio
