// JSON for flat records: a writer with the byte-exact file and wire forms
// (no library's dump escapes the way the files need) and a reader over
// nlohmann-json's SAX interface with Go-like decoding rules.
//
// A record is described once, as an ordered table of fields (key and member
// pointer); that table drives both writing and reading:
//
//   constexpr jsonio::Field<Rec> kRecFields[] = {
//       {"name", &Rec::Name}, {"list", &Rec::List}, {"mtu", &Rec::MTU}};
//   std::string file = jsonio::Indented(rec, kRecFields);
//   base::Result<Rec> r = jsonio::Read<Rec>(text, kRecFields);
//
// Tables only point into the record type; nothing here keeps a reference to
// a record beyond one call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/texts.h"

namespace ketctl::jsonio {

// A list of texts that may be absent: std::nullopt is written as null,
// an empty vector as [].
using TextList = std::optional<std::vector<std::string>>;
// The same, its texts kept back to back: for lists that may be very long.
using PackedList = std::optional<base::PackedTexts>;

// One member of record type R: its JSON key and where its value lives.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, TextList R::*, PackedList R::*, std::int64_t R::*> member;
};

// A field bound to one record object; what the writer and reader work on.
struct Slot {
  std::string_view key;
  std::variant<std::string*, TextList*, PackedList*, std::int64_t*> value;
};
struct ConstSlot {
  std::string_view key;
  std::variant<const std::string*, const TextList*, const PackedList*, const std::int64_t*> value;
};

enum class Form {
  kIndented,  // the file form: two-blank indent, one member per line
  kCompact,   // the request-body form: no blanks or line breaks at all
};

// The whole object; no line feed at the end in either form.
std::string WriteSlots(std::span<const ConstSlot> slots, Form form);
// The same text handed to sink piece by piece (about 64 KiB at a time), so
// that a long list is never held as text whole; stops at the sink's first
// error and returns it.
using Sink = std::function<base::Status(std::string_view piece)>;
base::Status WriteSlotsTo(std::span<const ConstSlot> slots, Form form, const Sink& sink);

// Parses text into the bound fields. The top-level value must be an object
// or null (null leaves everything as it is). Keys match exactly, else
// regardless of letter case; unknown keys are ignored; null or missing
// members leave their field unchanged, except that null resets a list to
// std::nullopt; later duplicates win. Wrong value types, numbers that are not
// int64 integers, malformed JSON and anything but white space after the value
// fail. Invalid UTF-8 and unpaired surrogate escapes inside strings read as
// U+FFFD. On failure the fields may hold a partial result.
base::Status ReadSlots(std::string_view text, std::span<const Slot> slots);

// Where ReadSlotsFrom reads its text: fills buf with up to n bytes of it
// from offset on and says how many, 0 at its end.
using Source = std::function<base::Result<std::size_t>(std::size_t offset, char* buf, std::size_t n)>;

// ReadSlots for a text of about size bytes that source yields, read piece
// by piece rather than held whole, so that a long list costs only what it
// is read into; what ReadSlots rewrites (invalid UTF-8, lone surrogate
// escapes) is rewritten as it is read. Only a text that the parser refuses
// is read whole again and given to ReadSlots, so that the outcome and its
// messages are always ReadSlots's. Fails with the source's error.
base::Status ReadSlotsFrom(const Source& source, std::size_t size, std::span<const Slot> slots);

// Reads one member of an object, a packed list, as the object's text
// arrives piece by piece, so that a long answer is never held whole: what
// ReadSlots gives for a record whose only field is that list, and the same
// error, however the text is cut (the offsets in an error are those of the
// text as given, which for invalid UTF-8 may differ from ReadSlots's,
// whose offsets are those of the text rewritten). The list is kept as
// it is read; the parser's own state is a few bytes per level of nesting.
class ListReader {
 public:
  explicit ListReader(std::string_view key) : key_(key) {}
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // The next piece of the text; nothing is read past a syntax error.
  void Feed(std::string_view piece);
  // The end of the text: the list (std::nullopt when the member is absent
  // or null), or what was wrong with the text.
  base::Result<PackedList> Finish();

 private:
  enum class Expect : unsigned char { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd, kEnd };
  enum class Lex : unsigned char { kNone, kString, kEscape, kUnicode, kNumber, kLiteral, kBom };
  enum class Token : unsigned char { kString, kNumber, kBool, kNull };

  void byte(unsigned char c);
  void startToken(unsigned char c);
  bool numberByte(unsigned char c);  // false: the number ended before c
  void endNumber();
  void unit(unsigned u);
  void settle();  // a high surrogate that no low one followed
  void endString();
  void value(Token t, unsigned char last_byte);
  void open(bool object, unsigned char c);
  void close(bool object, unsigned char c);
  void afterValue();
  void endBom();
  void syntaxAt(std::size_t at, unsigned char c);
  void typeError(std::string_view what);
  bool inList() const;

  std::string_view key_;
  PackedList list_;
  PackedList reading_;  // the list being read, moved to list_ at its end
  std::optional<base::Error> syntax_, type_;
  std::size_t pos_ = 0;      // offset of the byte being read
  std::size_t last_ = 0;     // offset of the last byte of the token just read
  std::vector<bool> stack_;  // open containers, true for an object
  // The depth of the list being read and of the outermost container
  // being skipped (0: none), and whether the next value is the member's.
  std::size_t list_depth_ = 0, skip_from_ = 0;
  bool member_value_ = false;
  Expect expect_ = Expect::kValue;
  Lex lex_ = Lex::kNone;
  bool raw_high_ = false; // it holds bytes beyond ASCII
  unsigned pending_high_ = 0;  // a high surrogate waiting for its low half
  unsigned unit_ = 0, unit_digits_ = 0;
  std::string text_;             // the string being read
  std::string number_;           // the number being read
  std::string_view literal_;     // the literal being read, and how far
  std::size_t literal_at_ = 0;
  Token literal_token_ = Token::kNull;
  unsigned char number_state_ = 0;
  unsigned char prev_ = 0;  // the byte before the one being read
  std::string head_;        // the first bytes, when the first is 0xEF
};

// Appends s as a JSON string in double quotes with this system's escapes:
// \" \\ \n \r \t, \u00xx for other control bytes, \u003c \u003e \u0026,
// \u2028 \u2029, and \ufffd for every byte that is not valid UTF-8.
void AppendQuoted(std::string& out, std::string_view s);

template <class R>
using Fields = std::span<const Field<R>>;

template <class R>
std::vector<ConstSlot> BindConst(const R& record, std::type_identity_t<Fields<R>> fields) {
  std::vector<ConstSlot> slots;
  slots.reserve(fields.size());
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto member) { slots.push_back(ConstSlot{f.key, &(record.*member)}); },
        f.member);
  }
  return slots;
}

template <class R>
std::vector<Slot> Bind(R& record, std::type_identity_t<Fields<R>> fields) {
  std::vector<Slot> slots;
  slots.reserve(fields.size());
  for (const Field<R>& f : fields) {
    std::visit([&](auto member) { slots.push_back(Slot{f.key, &(record.*member)}); },
               f.member);
  }
  return slots;
}

// The record in the file form.
template <class R>
std::string Indented(const R& record, std::type_identity_t<Fields<R>> fields) {
  return WriteSlots(BindConst(record, fields), Form::kIndented);
}

// The record in the file form, piece by piece (see WriteSlotsTo).
template <class R>
base::Status IndentedTo(const R& record, std::type_identity_t<Fields<R>> fields, const Sink& sink) {
  return WriteSlotsTo(BindConst(record, fields), Form::kIndented, sink);
}

// The record in the compact form.
template <class R>
std::string Compact(const R& record, std::type_identity_t<Fields<R>> fields) {
  return WriteSlots(BindConst(record, fields), Form::kCompact);
}

// Parses text into an existing record (see ReadSlots).
template <class R>
base::Status ReadInto(std::string_view text, R& record, std::type_identity_t<Fields<R>> fields) {
  return ReadSlots(text, Bind(record, fields));
}

// Parses the text of source into a fresh record (see ReadSlotsFrom).
template <class R>
base::Result<R> ReadFrom(const Source& source, std::size_t size,
                         std::type_identity_t<Fields<R>> fields) {
  R record{};
  if (auto st = ReadSlotsFrom(source, size, Bind(record, fields)); !st) {
    return base::Fail(st.error());
  }
  return record;
}

// Parses text into a fresh, value-initialised record.
template <class R>
base::Result<R> Read(std::string_view text, std::type_identity_t<Fields<R>> fields) {
  R record{};
  if (auto st = ReadInto(text, record, fields); !st) return base::Fail(st.error());
  return record;
}

}  // namespace ketctl::jsonio
