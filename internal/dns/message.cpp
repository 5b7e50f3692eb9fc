/*
 * Converts DNS messages between wire bytes and Message values. Parsing walks the questions and the
 * three record sections with one shared offset, each read starting where the last ended; names are
 * expanded as they are met, and a running total of the expanded size stops the walk past
 * kMaxMessageLen. Writing measures the whole message first, then appends it field by field and
 * cuts the output back to its old length on failure. The OPT, client-subnet and name helpers use
 * the same stored forms, so what they build can go straight into a Message.
 */
#include "internal/dns/message.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ketctl::dns {
namespace {

base::Error ErrShort() { return base::Error("dns: message too short"); }

// Big-endian read without a bounds check: the caller must know that off and off + 1 lie inside b.
// The casts matter where char is signed, since 0xFF would otherwise widen to -1 and swamp the high
// byte. Bytes 0x01 0x2C give 300.
std::uint16_t Get16(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[off]) << 8) |
                                    static_cast<unsigned char>(b[off + 1]));
}

std::uint32_t Get32(std::string_view b, std::size_t off) {
  // Widened before the shift: a 16-bit value would be promoted to int, which 0x8000 shifted left
  // by 16 does not fit.
  return (std::uint32_t{Get16(b, off)} << 16) | Get16(b, off + 2);
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Reads a possibly compressed name at *off into out (wire form, uncompressed)
// and moves *off past the name as it stands in the packet. Every pointer must
// lead strictly before the run of labels it sits in, which refuses forward
// jumps and makes loops impossible; the hop bound keeps a chain of pointers
// from costing more than a real name.
base::Status ReadName(std::string_view msg, std::size_t* off, std::string& out) {
  out.clear();
  std::size_t pos = *off;
  // The offset where the current run of labels began, not the current byte. A name at 40 may jump
  // to 12, and a pointer met in that run must then lead below 12, so the targets strictly fall.
  std::size_t run_start = pos;
  std::size_t hops = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return base::Fail(ErrShort());
    const auto c = static_cast<unsigned char>(msg[pos]);
    // The top two bits tell a length byte (00) from a pointer (11). With both clear a length is at
    // most 63, so kMaxLabelLen needs no test here.
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          out.push_back('\0');
          if (!jumped) *off = pos + 1;
          return {};
        }
        if (pos + 1 + c > msg.size()) return base::Fail(ErrShort());
        // Room must stay for the final zero label.
        if (out.size() + 1 + c + 1 > kMaxNameLen) return base::Fail("dns: name too long");
        out.append(msg.substr(pos, 1 + c));
        pos += 1 + c;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= msg.size()) return base::Fail(ErrShort());
        // The low 14 bits are an offset from the start of the message: bytes 0xC0 0x0C point at
        // 12, right behind the header.
        const std::size_t target = Get16(msg, pos) & 0x3FFF;
        if (target >= run_start) return base::Fail("dns: bad compression pointer");
        if (++hops > kMaxPointerHops) return base::Fail("dns: too many compression pointers");
        // Only the first jump sets *off, because the packet goes on right behind that pointer,
        // wherever the rest of the name is read from.
        if (!jumped) {
          *off = pos + 2;
          jumped = true;
        }
        run_start = target;
        pos = target;
        break;
      }
      default:
        return base::Fail("dns: bad label type");
    }
  }
}

// How the data of the well-known types that carry names is laid out:
// 'n' a name, '2' and '4' fixed 16- and 32-bit fields, 's' a character-string.
const char* NameLayout(std::uint16_t type) {
  // A type not listed has its data copied unchanged by ReadRecord. A compressed name inside such
  // data would keep an offset into the old packet, which means nothing once the message is written
  // again.
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
    case 39:  // DNAME
      return "n";
    case 6:  // SOA
      return "nn44444";
    case 14:  // MINFO
    case 17:  // RP
      return "nn";
    case 15:  // MX
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return "2n";
    case 26:  // PX
      return "2nn";
    case 33:  // SRV
      return "222n";
    case 35:  // NAPTR
      return "22sssn";
    default:
      return nullptr;
  }
}

// Rewrites record data holding names into uncompressed form.
base::Status ReadNamedData(std::string_view msg, std::size_t start, std::size_t end,
                           const char* layout, std::string& out) {
  out.clear();
  std::string name;
  std::size_t pos = start;
  for (const char* f = layout; *f != '\0'; ++f) {
    switch (*f) {
      case 'n': {
        if (pos >= end) return base::Fail("dns: bad record data");
        if (auto st = ReadName(msg, &pos, name); !st) return st;
        // ReadName is bounded by the message, not by this record, so the end has to be tested
        // afterwards. This also keeps pos <= end, without which end - pos would wrap in the cases
        // below.
        if (pos > end) return base::Fail("dns: bad record data");
        out += name;
        break;
      }
      case '2':
      case '4': {
        const std::size_t n = *f == '2' ? 2 : 4;
        if (end - pos < n) return base::Fail("dns: bad record data");
        out.append(msg.substr(pos, n));
        pos += n;
        break;
      }
      case 's': {
        if (pos >= end) return base::Fail("dns: bad record data");
        // The length byte is counted and copied too: a string of 3 characters takes 4 bytes.
        const std::size_t n = 1 + static_cast<unsigned char>(msg[pos]);
        if (end - pos < n) return base::Fail("dns: bad record data");
        out.append(msg.substr(pos, n));
        pos += n;
        break;
      }
    }
  }
  // The layout must use up the data exactly; leftover bytes would otherwise vanish when the record
  // is written again.
  if (pos != end) return base::Fail("dns: bad record data");
  return {};
}

base::Status ReadOptions(std::string_view data, std::vector<Option>& options) {
  options.clear();
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return base::Fail("dns: bad OPT record");
    Option o;
    o.code = Get16(data, pos);
    const std::size_t len = Get16(data, pos + 2);
    pos += 4;
    if (data.size() - pos < len) return base::Fail("dns: bad OPT record");
    const std::string_view body = data.substr(pos, len);
    pos += len;
    if (o.code == kOptionClientSubnet) {
      auto ecs = ParseClientSubnet(body);
      if (!ecs) return base::Fail(ecs.error());
      // The rebuilt option is stored, not the body as received: a /20 IPv4 subnet sent with four
      // address bytes is kept with three, the last masked with 0xF0.
      o = ClientSubnetOption(*ecs);
    } else {
      o.data.assign(body);
    }
    options.push_back(std::move(o));
  }
  return {};
}

// Reads the record at *off and leaves *off at its declared end. When ReadName succeeds, *off is
// not beyond the message, so the subtractions here cannot wrap.
base::Status ReadRecord(std::string_view msg, std::size_t* off, Record& r) {
  if (auto st = ReadName(msg, off, r.name); !st) return st;
  std::size_t pos = *off;
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
  if (msg.size() - pos < 10) return base::Fail(ErrShort());
  r.type = Get16(msg, pos);
  r.cls = Get16(msg, pos + 2);
  r.ttl = Get32(msg, pos + 4);
  const std::size_t len = Get16(msg, pos + 8);
  pos += 10;
  if (msg.size() - pos < len) return base::Fail(ErrShort());
  const std::size_t end = pos + len;
  // r may hold a record from an earlier parse, and only one of these two fields is filled below.
  r.data.clear();
  r.options.clear();
  if (r.type == kTypeOPT) {
    if (auto st = ReadOptions(msg.substr(pos, len), r.options); !st) return st;
  } else if (const char* layout = NameLayout(r.type); layout != nullptr && len > 0) {
    // Empty data does not get here, as the layout would refuse it; dynamic updates (RFC 2136) do
    // send such records.
    if (auto st = ReadNamedData(msg, pos, end, layout, r.data); !st) return st;
  } else {
    r.data.assign(msg.substr(pos, len));
  }
  *off = end;
  return {};
}

// Must agree with what PutRecord writes, since AppendWire relies on it for the size limit. An A
// record owned by the root takes 1 + 10 + 4 = 15 bytes.
std::size_t RecordWireSize(const Record& r) {
  std::size_t n = r.name.size() + 10;
  if (r.type == kTypeOPT) {
    for (const auto& o : r.options) n += 4 + o.data.size();
  } else {
    n += r.data.size();
  }
  return n;
}

base::Error ErrTooLong() { return base::Error("dns: message too long"); }

// *total counts the uncompressed form so far; decompression can multiply a
// packet's size, and what could never be written again is refused early.
base::Status ReadSection(std::string_view msg, std::size_t* off, std::size_t count,
                         std::vector<Record>& out, std::size_t* total) {
  // Each record needs at least 11 bytes; a count beyond that is a lie that
  // must not make us reserve memory for it.
  if (count > (msg.size() - *off) / 11) return base::Fail(ErrShort());
  // Records already in out stay, and with them the storage of their strings, for ReadRecord to
  // overwrite. After an error those not reached still hold old content or defaults.
  out.resize(count);
  for (auto& r : out) {
    if (auto st = ReadRecord(msg, off, r); !st) return st;
    *total += RecordWireSize(r);
    if (*total > kMaxMessageLen) return base::Fail(ErrTooLong());
  }
  return {};
}

// A wire-form name is well formed: labels of 1..63 bytes, the zero label last,
// at most 255 bytes.
bool ValidWireName(std::string_view n) {
  if (n.empty() || n.size() > kMaxNameLen) return false;
  std::size_t pos = 0;
  for (;;) {
    // The step below may overshoot on a bad length byte and is caught here. For a 5-byte name
    // holding the label www, pos goes from 0 to 4, finds the zero label and passes, as 4 + 1 == 5.
    if (pos >= n.size()) return false;
    const auto len = static_cast<unsigned char>(n[pos]);
    if (len == 0) return pos + 1 == n.size();
    if (len > kMaxLabelLen) return false;
    pos += 1 + len;
  }
}

bool PutCount(std::string& out, std::size_t n) {
  if (n > 0xFFFF) return false;
  Put16(out, static_cast<std::uint16_t>(n));
  return true;
}

// Can fail with part of the record already written, so the caller must cut out back, as AppendWire
// does.
base::Status PutRecord(std::string& out, const Record& r) {
  if (!ValidWireName(r.name)) return base::Fail("dns: bad name");
  out += r.name;
  Put16(out, r.type);
  Put16(out, r.cls);
  Put32(out, r.ttl);
  if (r.type == kTypeOPT) {
    std::size_t len = 0;
    for (const auto& o : r.options) len += 4 + o.data.size();
    if (len > 0xFFFF) return base::Fail("dns: record data too long");
    Put16(out, static_cast<std::uint16_t>(len));
    for (const auto& o : r.options) {
      Put16(out, o.code);
      Put16(out, static_cast<std::uint16_t>(o.data.size()));
      out += o.data;
    }
    return {};
  }
  if (r.data.size() > 0xFFFF) return base::Fail("dns: record data too long");
  Put16(out, static_cast<std::uint16_t>(r.data.size()));
  out += r.data;
  return {};
}

// An unknown family gives -1 and not 0, because 0 is the valid address length of family 0.
int FamilyBits(std::uint16_t family) {
  switch (family) {
    case 0: return 0;
    case 1: return 32;
    case 2: return 128;
    default: return -1;
  }
}

}  // namespace

std::uint16_t Message::rcode() const {
  std::uint16_t rc = flags & 0xF;
  // The top byte of the TTL supplies bits 4 to 11: a 1 there with header bits 0 gives 16, a code
  // the header alone cannot hold.
  if (const Record* opt = FindOPT(*this)) rc |= static_cast<std::uint16_t>((opt->ttl >> 24) << 4);
  return rc;
}

base::Status ParseInto(std::string_view wire, Message& m) {
  if (wire.size() < kHeaderLen) return base::Fail(ErrShort());
  m.id = Get16(wire, 0);
  m.flags = Get16(wire, 2);
  const std::size_t qd = Get16(wire, 4), an = Get16(wire, 6), ns = Get16(wire, 8),
                    ar = Get16(wire, 10);
  std::size_t off = kHeaderLen;
  // off counts bytes as received, total counts them as they would be rewritten; the two part at
  // the first compressed name.
  std::size_t total = kHeaderLen;
  // The smallest question takes 5 bytes, 1 for the root name and 4 for type and class, so an
  // impossible count is refused before resize allocates for it. A 40-byte message has 28 left,
  // room for 5.
  if (qd > (wire.size() - off) / 5) return base::Fail(ErrShort());
  m.question.resize(qd);
  for (auto& q : m.question) {
    if (auto st = ReadName(wire, &off, q.name); !st) return st;
    if (wire.size() - off < 4) return base::Fail(ErrShort());
    q.type = Get16(wire, off);
    q.cls = Get16(wire, off + 2);
    off += 4;
    total += q.name.size() + 4;
    if (total > kMaxMessageLen) return base::Fail(ErrTooLong());
  }
  // Nothing separates the sections on the wire: each call must start at the offset the one before
  // it left.
  if (auto st = ReadSection(wire, &off, an, m.answer, &total); !st) return st;
  if (auto st = ReadSection(wire, &off, ns, m.authority, &total); !st) return st;
  return ReadSection(wire, &off, ar, m.additional, &total);
}

std::size_t WireSize(const Message& m) {
  std::size_t n = kHeaderLen;
  for (const auto& q : m.question) n += q.name.size() + 4;
  for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (const auto& r : *section) n += RecordWireSize(r);
  }
  return n;
}

base::Result<Message> Parse(std::string_view wire) {
  Message m;
  if (auto st = ParseInto(wire, m); !st) return base::Fail(st.error());
  return m;
}

base::Status AppendWire(const Message& m, std::string& out) {
  // Sized first: a message past the limit is never built, however large.
  const std::size_t size = WireSize(m);
  if (size > kMaxMessageLen) return base::Fail(ErrTooLong());
  out.reserve(out.size() + size);
  // out may already hold other bytes; this message starts at mark, and cutting back to it undoes a
  // partial write.
  const std::size_t mark = out.size();
  auto fail = [&](const char* what) {
    out.resize(mark);
    return base::Fail(what);
  };
  Put16(out, m.id);
  Put16(out, m.flags);
  if (!PutCount(out, m.question.size()) || !PutCount(out, m.answer.size()) ||
      !PutCount(out, m.authority.size()) || !PutCount(out, m.additional.size())) {
    return fail("dns: too many records");
  }
  for (const auto& q : m.question) {
    if (!ValidWireName(q.name)) return fail("dns: bad name");
    out += q.name;
    Put16(out, q.type);
    Put16(out, q.cls);
  }
  for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (const auto& r : *section) {
      if (auto st = PutRecord(out, r); !st) {
        out.resize(mark);
        return st;
      }
    }
  }
  return {};
}

base::Result<std::string> Serialize(const Message& m) {
  std::string out;
  out.reserve(512);
  if (auto st = AppendWire(m, out); !st) return base::Fail(st.error());
  return out;
}

// The result points into m.additional, so adding or removing records there can invalidate it.
Record* FindOPT(Message& m) {
  for (auto it = m.additional.rbegin(); it != m.additional.rend(); ++it) {
    if (it->type == kTypeOPT) return &*it;
  }
  return nullptr;
}

// The cast selects the other overload; without it this function would call itself without end. The
// search only reads, so m is not changed.
const Record* FindOPT(const Message& m) { return FindOPT(const_cast<Message&>(m)); }

Record NewOPT(std::uint16_t udp_size) {
  Record r;
  // The root name is a single zero byte. An empty string would fail ValidWireName when the record
  // is written.
  r.name.assign(1, '\0');
  r.type = kTypeOPT;
  r.cls = udp_size;
  return r;
}

std::uint16_t NewID() {
  // getrandom draws from the kernel's CSPRNG; a small per-thread batch keeps
  // it to one system call per 128 IDs.
  thread_local std::uint16_t pool[128];
  thread_local std::size_t left = 0;
  if (left == 0) {
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(pool);
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until the pool is full. After any other error the whole IDs received so far are used: 7
    // bytes give 3.
    while (got < sizeof pool) {
      const ssize_t n = ::getrandom(p + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    left = got / sizeof pool[0];
    if (left == 0) return 0;  // no random source at all: cannot happen on Linux >= 3.17
  }
  // IDs are taken from the back, and clearing the slot leaves no copy of a used one in the pool.
  const std::uint16_t id = pool[--left];
  pool[left] = 0;
  return id;
}

base::Result<ClientSubnet> ParseClientSubnet(std::string_view data) {
  if (data.size() < 4) return base::Fail("dns: bad client subnet option");
  ClientSubnet e;
  e.family = Get16(data, 0);
  e.source_prefix = static_cast<std::uint8_t>(data[2]);
  e.scope_prefix = static_cast<std::uint8_t>(data[3]);
  const int bits = FamilyBits(e.family);
  if (bits < 0) return base::Fail("dns: bad client subnet family");
  if (e.source_prefix > bits) return base::Fail("dns: bad client subnet prefix");
  // Rounded up to whole bytes: prefix 20 needs (20 + 7) / 8 = 3. Further bytes are accepted up to
  // the family's full address but not copied.
  const std::size_t need = (e.source_prefix + 7u) / 8u;
  const std::size_t have = data.size() - 4;
  if (have < need || have > static_cast<std::size_t>(bits) / 8) {
    return base::Fail("dns: bad client subnet address");
  }
  std::memcpy(e.address.data(), data.data() + 4, need);
  if (e.source_prefix % 8 != 0) {
    // Clears the bits beyond the prefix: for 20 the remainder is 4 and the mask 0xF0. Prefix 0
    // does not get here, so need - 1 cannot wrap.
    e.address[need - 1] &= static_cast<std::uint8_t>(0xFF << (8 - e.source_prefix % 8));
  }
  return e;
}

Option ClientSubnetOption(const ClientSubnet& ecs) {
  Option o;
  o.code = kOptionClientSubnet;
  // Capped so that the loop stays inside the 16-byte address, whatever prefix the caller filled
  // in.
  const std::size_t bits = std::min<std::size_t>(ecs.source_prefix, 128);
  const std::size_t need = (bits + 7) / 8;
  Put16(o.data, ecs.family);
  o.data.push_back(static_cast<char>(ecs.source_prefix));
  o.data.push_back(static_cast<char>(ecs.scope_prefix));
  for (std::size_t i = 0; i < need; ++i) {
    auto b = ecs.address[i];
    if (i + 1 == need && bits % 8 != 0) b &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    o.data.push_back(static_cast<char>(b));
  }
  return o;
}

base::Result<std::string> NameFromText(std::string_view text) {
  std::string out;
  if (text.empty() || text == ".") {
    out.push_back('\0');
    return out;
  }
  std::string label;
  // Closes a label by writing its length byte and content. Refusing an empty one rules out "a..b"
  // and a leading dot, whose zero length byte would end the name early.
  auto flush = [&]() -> bool {
    if (label.empty() || label.size() > kMaxLabelLen) return false;
    out.push_back(static_cast<char>(label.size()));
    out += label;
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (!flush()) return base::Fail("dns: bad name");
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return base::Fail("dns: bad name");
      const char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        // A numeric escape needs exactly three digits: \046 adds byte 46, a dot that belongs to
        // the label and separates nothing.
        if (i + 3 >= text.size()) return base::Fail("dns: bad name");
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          const char d = text[i + static_cast<std::size_t>(k)];
          if (d < '0' || d > '9') return base::Fail("dns: bad name");
          v = v * 10 + (d - '0');
        }
        if (v > 255) return base::Fail("dns: bad name");
        label.push_back(static_cast<char>(v));
        i += 3;
      } else {
        label.push_back(n);
        i += 1;
      }
      continue;
    }
    label.push_back(c);
  }
  // After a final dot the last label is already flushed, so "a.b" and "a.b." give the same name.
  if (!label.empty() && !flush()) return base::Fail("dns: bad name");
  out.push_back('\0');
  if (out.size() > kMaxNameLen) return base::Fail("dns: name too long");
  return out;
}

// Expects an uncompressed name and does not validate it: a label that runs past the end is cut
// short.
std::string NameToText(std::string_view wire) {
  std::string out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const auto len = static_cast<unsigned char>(wire[pos]);
    if (len == 0) break;
    for (std::size_t i = 1; i <= len && pos + i < wire.size(); ++i) {
      const auto c = static_cast<unsigned char>(wire[pos + i]);
      // Tested before strchr, which would also match a zero byte, the end of its search string. A
      // space becomes \032, which NameFromText reads back.
      if (c <= 0x20 || c >= 0x7F) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03u", c);
        out += buf;
      } else {
        if (std::strchr("\"().;\\@$", c) != nullptr) out.push_back('\\');
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    pos += 1 + len;
  }
  if (out.empty()) out.push_back('.');  // the root (push_back: g++ 12 -O3 warns falsely on =)
  return out;
}

}  // namespace ketctl::dns
