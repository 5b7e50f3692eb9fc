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
// is read into. A text that needs rewriting (bytes beyond ASCII, surrogate
// escapes) or that the parser refuses is read whole and given to ReadSlots,
// so the outcome and its messages are always ReadSlots's. Fails with the
// source's error.
base::Status ReadSlotsFrom(const Source& source, std::size_t size, std::span<const Slot> slots);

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
