// A DNS message as plain values: parse from wire format, serialise back
// without name compression. A Message owns all of its data, so a deep copy
// is an ordinary copy.
//
// Names are kept in uncompressed wire form (length-prefixed labels ending in
// the zero label), also inside the data of the record types whose data holds
// names, so that writing a message never needs the original packet. Records
// of other types keep their data as raw bytes (RFC 3597). OPT pseudo-records
// (RFC 6891) stay where they stood in the additional section, their options
// parsed; a client-subnet option (RFC 7871) is validated while parsing and
// kept in its standard form.
//
// Byte strings are std::string: small data (an A record, a short name) then
// fits the string's own storage and costs no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::dns {

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kMaxNameLen = 255;   // wire form, with the zero label
inline constexpr std::size_t kMaxLabelLen = 63;
// The largest message any transport carries (a UDP payload, a TCP length
// prefix, a DoH body we read). Parsing refuses a message that would grow past
// it once written uncompressed, and writing refuses one that is longer.
inline constexpr std::size_t kMaxMessageLen = 65535;
// Compression pointers followed within one name. A name has at most 127
// labels; an encoder needs one pointer per suffix it reuses, so a longer
// chain is only ever made to burn the parser's time.
inline constexpr std::size_t kMaxPointerHops = 128;

// Record types this codec treats specially.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kClassINET = 1;

// EDNS(0) option codes.
inline constexpr std::uint16_t kOptionClientSubnet = 8;
inline constexpr std::uint16_t kOptionCookie = 10;

// Header flag bits (the second 16-bit word of the header).
inline constexpr std::uint16_t kFlagQR = 0x8000;
inline constexpr std::uint16_t kFlagAA = 0x0400;
inline constexpr std::uint16_t kFlagTC = 0x0200;
inline constexpr std::uint16_t kFlagRD = 0x0100;
inline constexpr std::uint16_t kFlagRA = 0x0080;
inline constexpr std::uint16_t kFlagAD = 0x0020;
inline constexpr std::uint16_t kFlagCD = 0x0010;

// The DO bit in an OPT record's TTL.
inline constexpr std::uint32_t kOptFlagDO = 0x00008000;

struct Question {
  std::string name;  // wire form
  std::uint16_t type = 0;
  std::uint16_t cls = 0;

  bool operator==(const Question&) const = default;
};

// One EDNS(0) option: code and data as they go on the wire. A client-subnet
// option's data is always in standard form once parsed.
struct Option {
  std::uint16_t code = 0;
  std::string data;

  bool operator==(const Option&) const = default;
};

// A resource record. For OPT (type 41) the data lives in `options` and `data`
// stays empty; `cls` is then the UDP payload size and `ttl` holds the
// extended RCODE, version and flags.
struct Record {
  std::string name;  // wire form
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::string data;  // uncompressed record data
  std::vector<Option> options;

  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  // QR, opcode, AA, TC, RD, RA, Z, AD, CD and the low four bits of RCODE, as
  // on the wire.
  std::uint16_t flags = 0;
  std::vector<Question> question;
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool operator==(const Message&) const = default;

  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0xF); }
  // The full response code: the header's four bits and, with EDNS, the upper
  // eight bits from the OPT record's TTL.
  std::uint16_t rcode() const;
};

// Parses one message. Trailing bytes after the last counted record are
// ignored; anything malformed inside the counted sections is an error, and
// so is a message whose uncompressed form would exceed kMaxMessageLen.
base::Result<Message> Parse(std::string_view wire);
// The same into an existing message, reusing its storage: a hot loop that
// parses into one message does not allocate once the sizes have settled.
// On error m holds partial content.
base::Status ParseInto(std::string_view wire, Message& m);

// Appends the message in wire form, uncompressed, to out; counts and data
// lengths come from the content. A message longer than kMaxMessageLen is
// refused before anything is written. On error out is left as it was.
base::Status AppendWire(const Message& m, std::string& out);
base::Result<std::string> Serialize(const Message& m);
// The length of the message's uncompressed wire form.
std::size_t WireSize(const Message& m);

// The last OPT record of the additional section, or nullptr.
Record* FindOPT(Message& m);
const Record* FindOPT(const Message& m);

// A fresh OPT record: root owner, the given payload size, TTL 0, no options.
Record NewOPT(std::uint16_t udp_size);

// A 16-bit message ID from the system's cryptographically secure source.
std::uint16_t NewID();

// Client subnet (RFC 7871).
struct ClientSubnet {
  std::uint16_t family = 0;  // 0 none, 1 IPv4, 2 IPv6
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;
  std::array<std::uint8_t, 16> address{};  // masked to source_prefix

  bool operator==(const ClientSubnet&) const = default;
};

// Decodes and validates a client-subnet option's data: family 1 with a
// source prefix up to 32, family 2 up to 128, family 0 only with prefix 0;
// at least the bytes the prefix needs and no more than the family's address.
base::Result<ClientSubnet> ParseClientSubnet(std::string_view data);
// The option in standard form: address masked to the source prefix and cut
// to the bytes that prefix needs.
Option ClientSubnetOption(const ClientSubnet& ecs);

// Names between text ("www.example.lab." or without the final dot; "." is
// the root) and wire form. Text escapes (\. \DDD) are understood and written.
base::Result<std::string> NameFromText(std::string_view text);
std::string NameToText(std::string_view wire);

}  // namespace ketctl::dns
