#include "internal/jsonio/jsonio.h"

#include <cstring>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>

#include "internal/base/secret.h"
#include "internal/base/text.h"
#include "internal/jsonio/fold.h"

namespace ketctl::jsonio {
// A byte of JSON text as the parser reads it (see ByteInput).
enum class JsonByte : unsigned char {};
}  // namespace ketctl::jsonio

// The parser reads its characters through std::char_traits and keeps them
// in a std::vector: for JsonByte, the traits of a byte and an allocator that
// wipes what it frees, since those characters may be a secret's.
template <>
struct std::char_traits<ketctl::jsonio::JsonByte> {
  using char_type = ketctl::jsonio::JsonByte;
  using int_type = int;
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
  static constexpr char_type to_char_type(int_type i) noexcept {
    return static_cast<char_type>(static_cast<unsigned char>(i));
  }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
};

template <>
struct std::allocator<ketctl::jsonio::JsonByte> : ketctl::base::WipingAllocator<ketctl::jsonio::JsonByte> {
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  allocator() = default;
  template <class U>
  allocator(const std::allocator<U>&) noexcept {}
};

namespace ketctl::jsonio {

// ---------------------------------------------------------------- writing

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        // Kept out of the text so it can sit inside HTML unharmed.
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = base::DecodeRune(s, i, &len);
    if (r == base::kRuneError && len == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028) {
      // Line and paragraph separators end a line in JavaScript.
      out.append("\\u2028");
    } else if (r == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

void Indent(std::string& out, int levels) { out.append(static_cast<std::size_t>(levels) * 2, ' '); }

template <class List, class Flush>
void AppendList(std::string& out, const List& list, Form form, const Flush& flush) {
  if (!list) {
    out.append("null");
    return;
  }
  if (list->empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const std::string_view item : *list) {
    if (!first) out.push_back(',');
    first = false;
    if (form == Form::kIndented) {
      out.push_back('\n');
      Indent(out, 2);
    }
    AppendQuoted(out, item);
    flush(out);
  }
  if (form == Form::kIndented) {
    out.push_back('\n');
    Indent(out, 1);
  }
  out.push_back(']');
}

}  // namespace

namespace {

// The length of the text when nothing needs an escape: reserved up front,
// so that a long list is not written into storage that is then outgrown
// (old and new storage held at once).
std::size_t PlainSize(std::span<const ConstSlot> slots) {
  std::size_t n = 4;
  for (const ConstSlot& slot : slots) {
    n += slot.key.size() + 8;
    std::visit(
        [&](const auto* value) {
          using T = std::remove_cvref_t<decltype(*value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            n += value->size() + 2;
          } else if constexpr (std::is_same_v<T, TextList> || std::is_same_v<T, PackedList>) {
            n += 8;
            if (*value) {
              for (const std::string_view item : **value) n += item.size() + 8;
            }
          } else {
            n += 20;
          }
        },
        slot.value);
  }
  return n;
}

}  // namespace

namespace {

// Writes the object into out; flush(out) may take what out holds so far
// (it is called between the elements of a list).
template <class Flush>
void WriteObject(std::span<const ConstSlot> slots, Form form, std::string& out,
                 const Flush& flush) {
  if (slots.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const ConstSlot& slot : slots) {
    if (!first) out.push_back(',');
    first = false;
    if (form == Form::kIndented) {
      out.push_back('\n');
      Indent(out, 1);
    }
    AppendQuoted(out, slot.key);
    out.append(form == Form::kIndented ? ": " : ":");
    std::visit(
        [&](const auto* value) {
          using T = std::remove_cvref_t<decltype(*value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            AppendQuoted(out, *value);
          } else if constexpr (std::is_same_v<T, TextList> || std::is_same_v<T, PackedList>) {
            AppendList(out, *value, form, flush);
          } else {
            fmt::format_to(std::back_inserter(out), "{}", *value);
          }
        },
        slot.value);
  }
  if (form == Form::kIndented) out.push_back('\n');
  out.push_back('}');
}

// What WriteSlotsTo hands its sink at a time, about.
constexpr std::size_t kSinkChunk = 64 * 1024;

}  // namespace

std::string WriteSlots(std::span<const ConstSlot> slots, Form form) {
  std::string out;
  if (!slots.empty()) out.reserve(PlainSize(slots));
  WriteObject(slots, form, out, [](std::string&) {});
  return out;
}

base::Status WriteSlotsTo(std::span<const ConstSlot> slots, Form form, const Sink& sink) {
  // The record may hold a token or a key: each piece is wiped once the sink
  // has it, and the buffer when it goes. The room reserved past a piece
  // keeps the secrets' short fields from outgrowing it.
  struct Buffer {
    std::string text;
    ~Buffer() { base::Wipe(text); }
  } out;
  out.text.reserve(kSinkChunk + 4096);
  base::Status status;
  const auto flush = [&](std::string& buf) {
    if (buf.size() < kSinkChunk || !status) return;
    status = sink(buf);
    base::Wipe(buf);
    buf.clear();
  };
  WriteObject(slots, form, out.text, flush);
  if (!status) return status;
  return sink(out.text);
}

// ---------------------------------------------------------------- reading

// Go's rule for a key that is not an exact field name: equal under simple
// case folding. Field names are ASCII, and the only non-ASCII runes that fold
// onto ASCII letters are U+017F (long s) and U+212A (Kelvin sign).
bool FoldEqual(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    std::size_t len = 0;
    const char32_t r = base::DecodeRune(key, i, &len);
    const auto c = static_cast<unsigned char>(name[j]);
    const char lc = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    bool ok;
    if (r < 0x80) {
      const auto lr = static_cast<char>((r >= 'A' && r <= 'Z') ? r + 32 : r);
      ok = lr == lc;
    } else {
      ok = (r == 0x17F && lc == 's') || (r == 0x212A && lc == 'k');
    }
    if (!ok) return false;
    i += len;
    ++j;
  }
  return i == key.size() && j == name.size();
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The parser rejects invalid UTF-8 and unpaired surrogate escapes inside
// strings; we read both as U+FFFD, as the writer writes such bytes, rather
// than refuse a whole answer or file over one odd character. Outside strings
// any non-ASCII byte is a syntax error either way, so the rewrite changes no
// verdict there. Error offsets refer to the rewritten text.
// The rewrite of Normalise over a text that comes in pieces: each call
// rewrites what it can of in, and says how far it got. A decision at one
// byte looks at no more than the twelve bytes from it on (a surrogate
// pair's two escapes), so, short of the text's end, the last eleven bytes
// wait for the next piece.
class Rewriter {
 public:
  static constexpr std::size_t kLookahead = 12;

  std::size_t Run(std::string_view in, bool at_end, base::WipedString& out) {
    std::size_t i = 0;
    while (i < in.size() && (at_end || in.size() - i >= kLookahead)) i = step(in, i, out);
    return i;
  }

 private:
  std::size_t step(std::string_view in, std::size_t i, base::WipedString& out) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) {
      std::size_t len = 0;
      const char32_t r = base::DecodeRune(in, i, &len);
      if (r == base::kRuneError && len == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(in.substr(i, len));
      }
      return i + len;
    }
    if (!in_string_) {
      if (b == '"') in_string_ = true;
      out.push_back(static_cast<char>(b));
      return i + 1;
    }
    if (b == '"') {
      in_string_ = false;
      out.push_back('"');
      return i + 1;
    }
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      return i + 1;
    }
    const int unit = EscapedUnit(in, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(in, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(in.substr(i, 12));
        return i + 12;
      }
      out.append("\\ufffd");
      return i + 6;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append("\\ufffd");
      return i + 6;
    }
    if (i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80) {
      // Any other escape: copy it whole so an escaped quote does not end the
      // string here.
      out.append(in.substr(i, 2));
      return i + 2;
    }
    out.push_back('\\');
    return i + 1;
  }

  bool in_string_ = false;
};

base::WipedString Normalise(std::string_view in) {
  base::WipedString out;
  out.reserve(in.size());
  Rewriter().Run(in, true, out);
  return out;
}

// Whether Normalise would change the text: it has bytes beyond ASCII, or
// an escape that may be a surrogate (\uD800 to \uDFFF).
bool NeedsNormalising(std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) return true;
    if (b == '\\' && i + 2 < in.size() && in[i + 1] == 'u' && (in[i + 2] | 0x20) == 'd') return true;
  }
  return false;
}

// Texts longer than this have their lists counted before they are read
// (CountLists).
constexpr std::size_t kCountListsFrom = 64 * 1024;

// The member of type T that slot (possibly null) is bound to, or nullptr.
template <class T>
T* As(const Slot* slot) {
  if (slot == nullptr) return nullptr;
  T* const* p = std::get_if<T*>(&slot->value);
  return p ? *p : nullptr;
}

const char* TypeName(const Slot& slot) {
  if (As<std::string>(&slot)) return "string";
  if (As<TextList>(&slot) || As<PackedList>(&slot)) return "[]string";
  return "int64";
}

// The slot a key names: the exact name first, then one equal under case
// folding.
const Slot* FindSlot(std::span<const Slot> slots, std::string_view k) {
  for (const Slot& s : slots) {
    if (s.key == k) return &s;
  }
  for (const Slot& s : slots) {
    if (FoldEqual(k, s.key)) return &s;
  }
  return nullptr;
}

// For each slot, the most elements that a list under its key holds in the
// text, counted by a plain scan (the commas at the list's own level), so
// that the parse can reserve each list once: a list of hundreds of
// thousands of entries then never holds its old and its grown storage at
// once. Only a hint: a key written with escapes is not recognised, and
// malformed text is left for the parser to refuse. Never more than one
// element per two bytes of text.
struct ListSize {
  std::size_t count = 0;
  std::size_t bytes = 0;  // of its texts as written, escapes and all
};

std::vector<ListSize> CountLists(std::string_view in, std::span<const Slot> slots) {
  std::vector<ListSize> sizes(slots.size());
  std::size_t bytes = 0;
  int depth = 0;
  int list_depth = -1;  // the depth inside the list being counted
  std::size_t list_slot = 0, commas = 0;
  bool list_has_element = false;
  const Slot* key_slot = nullptr;  // the slot of the last key at depth 1
  bool after_colon = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const bool value_of_key = after_colon;
    after_colon = false;
    if (depth == list_depth) list_has_element = list_has_element || (c != ']' && c != ',');
    switch (c) {
      case '"': {
        const std::size_t start = i + 1;
        for (++i; i < in.size() && in[i] != '"'; ++i) {
          if (in[i] == '\\') ++i;
        }
        if (depth == 1 && !value_of_key) key_slot = FindSlot(slots, in.substr(start, i - start));
        if (depth == list_depth) bytes += std::min(i, in.size()) - start;
        break;
      }
      case ':':
        after_colon = depth == 1;
        break;
      case '[':
        ++depth;
        if (value_of_key && list_depth < 0 && key_slot != nullptr &&
            (As<TextList>(key_slot) != nullptr || As<PackedList>(key_slot) != nullptr)) {
          list_depth = depth;
          list_slot = static_cast<std::size_t>(key_slot - slots.data());
          commas = 0;
          bytes = 0;
          list_has_element = false;
        }
        break;
      case '{':
        ++depth;
        break;
      case ']':
        if (depth == list_depth) {
          const std::size_t n = list_has_element ? commas + 1 : 0;
          ListSize& size = sizes[list_slot];
          size.count = std::min(std::max(size.count, n), in.size() / 2);
          size.bytes = std::max(size.bytes, bytes);
          list_depth = -1;
        }
        --depth;
        break;
      case '}':
        --depth;
        break;
      case ',':
        if (depth == list_depth) ++commas;
        break;
      default:
        break;
    }
  }
  return sizes;
}

// Drives the fields from SAX events. A value of the wrong type is recorded
// and skipped so that a later syntax error still wins, as the whole input is
// judged for well-formedness first.
// The text as the parser reads it: bytes of a type of our own, so that the
// vector in which the parser keeps the characters of the token it reads
// (std::vector<char_type>, outgrown and freed as it doubles, and never
// cleared of what it held) takes the wiping allocator above.
class ByteInput {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const JsonByte*;
  using reference = const JsonByte&;

  explicit ByteInput(const char* at) : at_(at) {}
  JsonByte operator*() const { return static_cast<JsonByte>(*at_); }
  ByteInput& operator++() {
    ++at_;
    return *this;
  }
  ByteInput operator++(int) {
    ByteInput old = *this;
    ++at_;
    return old;
  }
  bool operator==(const ByteInput& o) const { return at_ == o.at_; }

 private:
  const char* at_;
};

// The parser's own buffers hold every value it reads, the secrets of a
// session or login answer among them: its strings are wiped as they go.
using WipedJson = nlohmann::basic_json<std::map, std::vector, base::WipedString>;

class Reader {
 public:
  using json = WipedJson;

  Reader(std::span<const Slot> slots, std::string_view text) : slots_(slots), text_(text) {}

  // How many elements to reserve for each slot's list (see CountLists).
  void ReserveLists(std::vector<ListSize> sizes) { sizes_ = std::move(sizes); }

  const std::optional<base::Error>& type_error() const { return type_error_; }
  const std::optional<base::Error>& syntax_error() const { return syntax_error_; }

  bool null() {
    switch (state_) {
      case State::kTop: state_ = State::kDone; return true;
      case State::kValue:
        if (TextList* list = As<TextList>(target_)) *list = std::nullopt;
        if (PackedList* list = As<PackedList>(target_)) *list = std::nullopt;
        state_ = State::kObject;
        return true;
      case State::kList:  // null reads as ""
        if (packed_) {
          packed_->push_back("");
        } else {
          list_.emplace_back();
        }
        return true;
      default: return Mismatch("null");
    }
  }
  bool boolean(bool) { return Mismatch("bool"); }
  bool number_integer(json::number_integer_t v) { return Integer(true, v); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Integer(false, 0);
    }
    return Integer(true, static_cast<std::int64_t>(v));
  }
  // Any text type: the binary formats' reader, compiled though never used,
  // passes others.
  template <class Text>
  bool number_float(json::number_float_t, const Text&) {
    return Integer(false, 0);
  }
  bool string(json::string_t& s) {
    std::string* text = As<std::string>(target_);
    if (state_ == State::kValue && text) {
      // A key given twice: the earlier value goes wiped.
      base::Wipe(*text);
      text->assign(s.data(), s.size());
      state_ = State::kObject;
      return true;
    }
    if (state_ == State::kList) {
      // A copy of exactly its size: the parser's buffer has grown by doubling
      // (a 17-byte network would keep room for 30), and it is used again for
      // the next element. A long list is mostly such short texts.
      if (packed_) {
        packed_->push_back(s);
      } else {
        list_.emplace_back(s.data(), s.size());
      }
      return true;
    }
    return Mismatch("string");
  }
  bool binary(json::binary_t&) { return Mismatch("binary"); }

  bool start_object(std::size_t) {
    if (state_ == State::kTop) {
      state_ = State::kObject;
      return true;
    }
    return Compound("object");
  }
  bool key(json::string_t& k) {
    if (state_ == State::kSkip) return true;
    target_ = Find(std::string_view(k.data(), k.size()));
    state_ = State::kValue;
    return true;
  }
  bool end_object() { return End(); }
  bool start_array(std::size_t) {
    if (state_ == State::kValue && (As<TextList>(target_) || As<PackedList>(target_))) {
      state_ = State::kList;
      list_.clear();
      packed_.reset();
      if (As<PackedList>(target_)) packed_.emplace();
      const auto at = static_cast<std::size_t>(target_ - slots_.data());
      if (at < sizes_.size()) {
        if (packed_) {
          packed_->reserve(sizes_[at].count, sizes_[at].bytes);
        } else {
          list_.reserve(sizes_[at].count);
        }
      }
      return true;
    }
    return Compound("array");
  }
  bool end_array() {
    if (state_ == State::kList) {
      // A key given twice was reserved for the longer of its lists.
      if (packed_) {
        *As<PackedList>(target_) = std::move(packed_);
        packed_.reset();
      } else {
        if (list_.capacity() > 2 * list_.size() + 16) list_.shrink_to_fit();
        *As<TextList>(target_) = std::move(list_);
        list_ = {};
      }
      state_ = State::kObject;
      return true;
    }
    return End();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own text quotes the input it choked on, which may be a
    // secret; say where instead.
    if (position > text_.size()) {
      syntax_error_ = base::Error("json: unexpected end of input");
    } else {
      const std::size_t at = position == 0 ? 0 : position - 1;
      const auto c = static_cast<unsigned char>(text_[at]);
      if (c > 0x20 && c < 0x7F) {
        syntax_error_ = base::Error(
            fmt::format("json: invalid character '{}' at offset {}", static_cast<char>(c), at));
      } else {
        syntax_error_ =
            base::Error(fmt::format("json: invalid byte 0x{:02x} at offset {}", c, at));
      }
    }
    return false;
  }

 private:
  enum class State { kTop, kObject, kValue, kList, kSkip, kDone };

  const Slot* Find(std::string_view k) const { return FindSlot(slots_, k); }

  void RecordType(std::string_view what, std::string_view into) {
    if (!type_error_) {
      type_error_ = base::Error(fmt::format("json: cannot unmarshal {} into {}", what, into));
    }
  }

  // Notes a value of the wrong kind for the current position.
  void RecordMismatch(std::string_view what) {
    switch (state_) {
      case State::kTop: RecordType(what, "an object"); break;
      case State::kValue:
        if (target_) {
          RecordType(what, fmt::format("field {} of type {}", base::Quote(target_->key),
                                       TypeName(*target_)));
        }
        break;
      case State::kList:
        RecordType(what, fmt::format("element of {} of type string", base::Quote(target_->key)));
        break;
      default: break;
    }
  }

  // A scalar that the current position does not take (or an unknown key's).
  bool Mismatch(std::string_view what) {
    RecordMismatch(what);
    if (state_ == State::kTop) state_ = State::kDone;
    if (state_ == State::kValue) state_ = State::kObject;
    return true;
  }

  bool Integer(bool fits, std::int64_t v) {
    std::int64_t* number = As<std::int64_t>(target_);
    if (state_ == State::kValue && number) {
      if (fits) {
        *number = v;
      } else {
        RecordType("number", fmt::format("field {} of type int64", base::Quote(target_->key)));
      }
      state_ = State::kObject;
      return true;
    }
    return Mismatch("number");
  }

  // An object or array that no field of ours takes here: skip all of it.
  bool Compound(std::string_view what) {
    if (state_ == State::kSkip) {
      ++skip_depth_;
      return true;
    }
    RecordMismatch(what);
    switch (state_) {
      case State::kTop: after_skip_ = State::kDone; break;
      case State::kValue: after_skip_ = State::kObject; break;
      default: after_skip_ = state_; break;
    }
    state_ = State::kSkip;
    skip_depth_ = 1;
    return true;
  }

  bool End() {
    if (state_ == State::kSkip) {
      if (--skip_depth_ == 0) state_ = after_skip_;
      return true;
    }
    // The end of the top-level object.
    state_ = State::kDone;
    return true;
  }

  std::span<const Slot> slots_;
  std::string_view text_;
  State state_ = State::kTop;
  State after_skip_ = State::kObject;
  const Slot* target_ = nullptr;
  int skip_depth_ = 0;
  std::vector<std::string> list_;
  PackedList packed_;  // the list being read instead, for a PackedList
  std::vector<ListSize> sizes_;  // per slot: what its list is to reserve
  std::optional<base::Error> type_error_;
  std::optional<base::Error> syntax_error_;
};

}  // namespace

namespace {

// The parser takes a NUL byte between tokens for the end of the text and
// reads no further; a text it accepted holds one only after its value,
// where nothing but white space may follow.
base::Status NulError(std::size_t at) {
  return base::Fail(fmt::format("json: invalid byte 0x00 at offset {}", at));
}

// Runs a parse, the library's exceptions turned into errors.
template <class Parse>
base::Status Guarded(const Parse& parse) {
  try {
    return parse();
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  } catch (const std::exception&) {
    return base::Fail("json: malformed input");
  }
}

}  // namespace

base::Status ReadSlots(std::string_view text, std::span<const Slot> slots) {
  // A byte-order mark is not white space in JSON, though the parser would
  // skip it.
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) {
    return base::Fail("json: invalid character 0xef at offset 0");
  }
  return Guarded([&]() -> base::Status {
    // Most texts need no rewriting, and a long one is not copied then. The
    // text may hold a key: the copy is wiped when it goes.
    base::WipedString normalised;
    std::string_view input = text;
    if (NeedsNormalising(text)) {
      normalised = Normalise(text);
      input = std::string_view(normalised.data(), normalised.size());
    }
    auto parse = [&](Reader& reader) {
      return WipedJson::sax_parse(ByteInput(input.data()), ByteInput(input.data() + input.size()), &reader,
                                  WipedJson::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    };
    Reader reader(slots, input);
    if (input.size() > kCountListsFrom) reader.ReserveLists(CountLists(input, slots));
    const bool ok = parse(reader);
    if (reader.syntax_error()) return base::Fail(*reader.syntax_error());
    if (!ok) return base::Fail("json: malformed input");
    if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) return NulError(nul);
    if (reader.type_error()) return base::Fail(*reader.type_error());
    return {};
  });
}

namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The pieces of a source as a character iterator for the parser: one
// buffer, refilled as the parse moves on. A source that fails ends the
// text early (the parse then fails, and the whole read reports why).
class Pieces {
 public:
  explicit Pieces(const Source& source) : source_(source), raw_(kPiece, '\0') {}
  ~Pieces() { explicit_bzero(raw_.data(), raw_.size()); }  // the file may hold a key
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // Whether a character is at the current position, reading on if need be.
  // What the parser reads is the text rewritten as ReadSlots rewrites it.
  bool Have() {
    while (at_ >= buf_.size()) {
      if (done_) return false;
      read();
    }
    return true;
  }
  char Current() const { return buf_[at_]; }
  void Next() { ++at_; }
  // Where the first NUL byte of the rewritten text is, once it has been read.
  std::optional<std::size_t> nul() const { return nul_; }

  // Bytes of JsonByte, as ByteInput gives them, so that the parser's token
  // buffer wipes what it frees.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = JsonByte;
    using difference_type = std::ptrdiff_t;
    using pointer = const JsonByte*;
    using reference = JsonByte;
    Iterator() = default;
    explicit Iterator(Pieces* p) : p_(p) {}
    JsonByte operator*() const { return static_cast<JsonByte>(p_->Current()); }
    Iterator& operator++() {
      p_->Next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      p_->Next();
      return old;
    }
    // Only ever compared with the end, the default iterator.
    bool operator==(const Iterator& o) const { return AtEnd() == o.AtEnd(); }

   private:
    bool AtEnd() const { return p_ == nullptr || !p_->Have(); }
    Pieces* p_ = nullptr;
  };

 private:
  // The next piece of the source, rewritten into buf_; the bytes the
  // rewrite must see more of wait in pending_.
  void read() {
    explicit_bzero(buf_.data(), buf_.size());
    buf_.clear();
    at_ = 0;
    auto n = source_(offset_, raw_.data(), raw_.size());
    const bool at_end = !n || *n == 0;
    if (!at_end) {
      offset_ += *n;
      pending_.append(raw_.data(), *n);
    }
    const std::size_t used = rewriter_.Run(pending_, at_end, buf_);
    // Bytes that follow a failed read are never handed on: the parse then
    // fails, and the whole read says why.
    if (at_end) {
      done_ = true;
      if (!n) buf_.clear();
    }
    pending_.erase(0, used);
    if (const std::size_t k = buf_.find('\0'); !nul_ && k != std::string::npos) nul_ = out_ + k;
    out_ += buf_.size();
  }

  const Source& source_;
  std::string raw_;
  base::WipedString pending_, buf_;
  Rewriter rewriter_;
  std::size_t offset_ = 0, at_ = 0, out_ = 0;
  std::optional<std::size_t> nul_;
  bool done_ = false;
};

// The whole text of source, for ReadSlots.
base::Result<std::string> ReadWhole(const Source& source, std::size_t size) {
  std::string text(size + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      std::string larger(text.size() * 2, '\0');
      std::copy(text.begin(), text.end(), larger.begin());
      explicit_bzero(text.data(), text.size());
      text.swap(larger);
    }
    auto n = source(have, text.data() + have, text.size() - have);
    if (!n) {
      explicit_bzero(text.data(), text.size());
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  return text;
}

base::Status ReadSlotsWhole(const Source& source, std::size_t size, std::span<const Slot> slots) {
  auto text = ReadWhole(source, size);
  if (!text) return base::Fail(text.error());
  base::Status st = ReadSlots(*text, slots);
  explicit_bzero(text->data(), text->size());
  return st;
}

}  // namespace

base::Status ReadSlotsFrom(const Source& source, std::size_t size, std::span<const Slot> slots) {
  // A byte-order mark fails at once, as ReadSlots fails it.
  {
    char head[3] = {};
    std::size_t have = 0;
    while (have < sizeof head) {
      auto n = source(have, head + have, sizeof head - have);
      if (!n || *n == 0) break;
      have += *n;
    }
    if (std::string_view(head, have) == "\xEF\xBB\xBF") {
      return base::Fail("json: invalid character 0xef at offset 0");
    }
  }
  return Guarded([&]() -> base::Status {
    Reader reader(slots, {});
    // A packed list cannot outgrow the text, nor hold more texts than one
    // per three bytes of it; storage reserved but never filled is never
    // touched, and costs no memory.
    std::vector<ListSize> sizes(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (As<PackedList>(&slots[i])) sizes[i] = {size / 3 + 1, size};
    }
    reader.ReserveLists(std::move(sizes));
    Pieces pieces(source);
    const bool ok = WipedJson::sax_parse(Pieces::Iterator(&pieces), Pieces::Iterator(), &reader,
                                         WipedJson::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    // Where the parser refuses the text (or the source failed), the whole
    // read says why: its error names the byte it stopped at.
    if (reader.syntax_error() || !ok) return ReadSlotsWhole(source, size, slots);
    // The parser stops at a NUL byte; whether one was there is known once
    // the rest has been read.
    while (pieces.Have()) pieces.Next();
    if (pieces.nul()) return NulError(*pieces.nul());
    if (reader.type_error()) return base::Fail(*reader.type_error());
    return {};
  });
}

}  // namespace ketctl::jsonio
