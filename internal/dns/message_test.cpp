/*
 * Checks the DNS message parser and serializer on packets built byte by byte, so that the offsets
 * which compression pointers aim at are known exactly. Small helpers build headers, names and
 * records; the tests join them, call Parse, and compare the resulting fields, the record data with
 * its names written out, or the error text. Several then pass the message through Serialize and
 * parse it again, because the uncompressed form has to describe the same message. The rest cover
 * size limits, names as text, random IDs and, through two Python scripts in a temporary directory,
 * agreement with dnspython.
 */
#include "internal/dns/message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::dns {
namespace {

// Bytes from a list of small numbers, for hand-made packets.
std::string B(std::initializer_list<int> v) {
  // Values from 128 to 255, such as 0xC0, do not fit a signed char, so the list holds ints and the
  // cast turns each into its byte.
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

std::string N(std::string_view text) { return NameFromText(text).value(); }

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: a negative char shifted right would give a negative index
  // into the digits. 0xC0 comes out as "c0".
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Header with the given counts.
std::string Header(int qd, int an, int ns, int ar, int id = 0x1234, int flags = 0x8180) {
  // Each count goes into the low byte of its 16-bit field, so it must stay below 256. The header
  // is 12 bytes long, so whatever follows it starts at offset 12, and a pointer there reads 0xC0,
  // 12.
  return B({id >> 8, id & 255, flags >> 8, flags & 255, 0, qd, 0, an, 0, ns, 0, ar});
}

TEST(Parse, DecompressesNamesInsideWellKnownData) {
  // www.example.lab A?  answer: CNAME -> ptr, MX 10 mail.<ptr>, SOA with
  // both names compressed.
  std::string p = Header(1, 3, 0, 0);
  // The label www takes 4 bytes with its length byte, so example.lab starts at 16. The pointers
  // below aim at 12 for the full name and at 16 for its tail.
  p += B({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'l', 'a', 'b', 0});  // @12
  p += B({0, 1, 0, 1});
  // CNAME www.example.lab -> example.lab (ptr to 16)
  p += B({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 16});
  // MX example.lab 10 mail.example.lab
  p += B({0xC0, 16, 0, 15, 0, 1, 0, 0, 0, 60, 0, 9, 0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 16});
  // SOA example.lab ns.<16> host.<16> serial..minimum
  p += B({0xC0, 16, 0, 6, 0, 1, 0, 0, 0, 60, 0, 32, 2, 'n', 's', 0xC0, 16, 4, 'h', 'o', 's',
          't', 0xC0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5});
  auto m = Parse(p);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answer.size(), 3u);
  EXPECT_EQ(NameToText(m->answer[0].name), "www.example.lab.");
  // Data is compared in wire form: the two-byte pointer has become the 13 bytes of example.lab.
  EXPECT_EQ(m->answer[0].data, N("example.lab"));
  EXPECT_EQ(m->answer[1].data, B({0, 10}) + N("mail.example.lab"));
  EXPECT_EQ(m->answer[2].data,
            N("ns.example.lab") + N("host.example.lab") +
                B({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}));

  // Written back without compression and read again: the same message.
  auto wire = Serialize(*m);
  ASSERT_TRUE(wire);
  EXPECT_GT(wire->size(), p.size());
  // Searching for the byte works because nothing else in this message has the value 0xC0: the data
  // lengths, for one, are 13, 20 and 54 once the names are written out.
  EXPECT_EQ(wire->find(static_cast<char>(0xC0)), std::string::npos);
  auto again = Parse(*wire);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(Parse, UnknownTypesKeepTheirBytes) {
  // Type 65280 data that looks like a compression pointer must stay as is.
  std::string p = Header(0, 1, 0, 0) + B({0, 0xFF, 0, 0, 1, 0, 0, 0, 9, 0, 3, 0xC0, 12, 7});
  auto m = Parse(p);
  ASSERT_TRUE(m);
  // Taken for a pointer, 0xC0, 12 would lead to the root owner name at offset 12, and the data
  // would turn into 0, 7.
  EXPECT_EQ(m->answer[0].data, B({0xC0, 12, 7}));
  // The owner is the root and nothing was compressed, so the packet must come back byte for byte.
  EXPECT_EQ(Serialize(*m).value(), p);
}

TEST(Parse, RefusesMalformedNames) {
  // Type and class, which complete a question. Appended to a bad name, they leave the name as the
  // reason for refusal, not a packet that stops too early.
  const std::string q = B({0, 1, 0, 1});
  // The forward pointer aims at offset 14, which holds a valid zero label, so only its direction
  // is wrong. In the loop, the name at 12 continues at 20 and the one at 20 goes back to 12, which
  // would never end if simply followed. The cases without q stop in the middle of a name, the
  // header or a question, or bring a wrong record after it.
  struct Case {
    const char* what;
    std::string packet;
  } cases[] = {
      {"forward pointer", Header(1, 0, 0, 0) + B({0xC0, 14, 0}) + q},
      {"pointer to itself", Header(1, 0, 0, 0) + B({0xC0, 12}) + q},
      {"pointer into its own run", Header(1, 0, 0, 0) + B({1, 'a', 0xC0, 13}) + q},
      {"two pointers forming a loop",
       Header(2, 0, 0, 0) + B({1, 'a', 0xC0, 20, 0, 1, 0, 1, 1, 'b', 0xC0, 12}) + q},
      {"label type 01", Header(1, 0, 0, 0) + B({0x41, 0}) + q},
      {"label type 10", Header(1, 0, 0, 0) + B({0x81, 0}) + q},
      {"label past the end", Header(1, 0, 0, 0) + B({5, 'a', 'b'})},
      {"pointer cut in half", Header(1, 0, 0, 0) + B({0xC0})},
      {"no zero label", Header(1, 0, 0, 0) + B({1, 'a'})},
      {"short header", B({0, 1, 0, 0, 0, 1})},
      {"question without type", Header(1, 0, 0, 0) + B({0, 0, 1})},
      {"more records counted than present", Header(1, 1, 0, 0) + B({0}) + q},
      {"record data past the end", Header(0, 1, 0, 0) + B({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(c.packet)) << c.what;
  }
}

TEST(Parse, NameLimitOf255BytesHoldsAcrossPointers) {
  // Five 50-byte labels (255 bytes with their length bytes and the root)
  // fit; one more label reached through a pointer does not.
  std::string labels;
  // A length byte of 50 and its label take 51 bytes, so the four make 204.
  for (int i = 0; i < 4; ++i) labels += std::string(1, 50) + std::string(50, 'a' + i);
  // One letter less here leaves room for the root: 204 + 50 + 1 = 255.
  labels += std::string(1, 49) + std::string(49, 'z');
  std::string ok = Header(1, 0, 0, 0) + labels + B({0, 0, 1, 0, 1});
  ASSERT_EQ(labels.size() + 1, 255u);
  EXPECT_TRUE(Parse(ok));

  // The second question holds only 4 bytes of name, but written out it is the 2 bytes of x plus
  // 255, or 257. The limit has to be counted on the expanded name, not on the bytes in one place.
  std::string longer = Header(2, 0, 0, 0) + labels + B({0, 0, 1, 0, 1}) + B({1, 'x', 0xC0, 12}) +
                       B({0, 1, 0, 1});
  EXPECT_FALSE(Parse(longer));
}

// A 255-byte name written once, then questions that are each only a
// pointer to it: every question costs 2 bytes in the packet and 259 once
// written out.
std::string PointerQuestions(int count) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(1, 50) + std::string(50, 'a' + i);
  name += std::string(1, 49) + std::string(49, 'z') + B({0});
  std::string p = Header(0, 0, 0, 0);
  // Header fills only the low byte of a count, so both bytes are set here. The total is one more
  // than count, for the question that carries the name itself: 10,872 gives 10,873, or 0x2A and
  // 0x79.
  p[4] = static_cast<char>((count + 1) >> 8);
  p[5] = static_cast<char>((count + 1) & 255);
  p += name + B({0, 1, 0, 1});
  // Two bytes of pointer, then type and class: 6 bytes a question.
  for (int i = 0; i < count; ++i) p += B({0xC0, 12, 0, 1, 0, 1});
  return p;
}

TEST(Parse, MessageThatWouldOutgrowTheLimitIsRefused) {
  // 251 copies of the 259-byte question fit 65,535 bytes with the header
  // and the first one (12 + 252 * 259 = 65,280); 253 do not.
  auto fits = Parse(PointerQuestions(251));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_LE(WireSize(*fits), kMaxMessageLen);
  EXPECT_TRUE(Serialize(*fits));

  // 254 questions come to 12 + 254 * 259 = 65,798 bytes written out, though the packet itself has
  // only 1,789. The error text shows that the size limit refused it, not a malformed name.
  auto over = Parse(PointerQuestions(253));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "dns: message too long");

  // The datagram that started it: as many pointer questions as a UDP
  // payload holds, over 40 times its size once written out.
  const std::string flood = PointerQuestions((65507 - 12 - 259) / 6);
  // The division gives 10,872 pointer questions and a datagram of 65,503 bytes; written out it
  // would take 2,816,119.
  ASSERT_LE(flood.size(), 65507u);
  EXPECT_FALSE(Parse(flood));

  // Records count toward the limit as well: a TXT answer of 32,000 bytes
  // fits, three of them do not.
  std::string txt = B({255}) + std::string(255, 't');
  // A TXT string is a length byte and at most 255 characters. Each piece is therefore 256 bytes,
  // and the loop stops at exactly 32,000 after 125 of them.
  std::string rdata;
  while (rdata.size() + txt.size() <= 32000) rdata += txt;
  std::string one = Header(1, 1, 0, 0) + B({1, 'a', 0, 0, 1, 0, 1});
  std::string rr = B({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<int>(rdata.size() >> 8),
                      static_cast<int>(rdata.size() & 255)}) + rdata;
  EXPECT_TRUE(Parse(one + rr));
  // With the owner name written out as 3 bytes an answer counts 32,013. Header and question add
  // 19, so one answer makes 32,032 bytes and three make 96,058.
  std::string three = Header(1, 3, 0, 0) + B({1, 'a', 0, 0, 1, 0, 1}) + rr + rr + rr;
  EXPECT_FALSE(Parse(three));
}

TEST(Parse, CompressionPointerHopsAreBounded) {
  // "a." at 12; a record of an unknown type whose data is a chain of
  // pointers, each to the one before it and the first to "a."; then a
  // record whose owner name is a pointer to the chain's last element, so
  // that reading it takes exactly `hops` jumps.
  auto packet = [](std::size_t hops) {
    // The question ends at 19 and the record's fixed part takes 11 bytes, so the chain starts at
    // 30. For three hops it has two pointers, at 30 to 12 and at 32 to 30; the last owner name, at
    // 34, points to 32 and is read as 34, 32, 30, 12.
    std::string p = Header(1, 2, 0, 0) + B({1, 'a', 0, 0, 1, 0, 1});
    const std::size_t len = 2 * (hops - 1);
    p += B({0, 0, 99, 0, 1, 0, 0, 0, 60, static_cast<int>(len >> 8), static_cast<int>(len & 255)});
    std::size_t prev = 12;
    for (std::size_t i = 0; i + 1 < hops; ++i) {
      const std::size_t here = p.size();
      // A pointer has 14 bits of offset: the upper six share a byte with the 0xC0 mark, so chains
      // that run past offset 255 still work.
      p += B({0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 255)});
      prev = here;
    }
    p += B({0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 255), 0, 1, 0, 1, 0, 0, 0, 60,
            0, 0});
    return p;
  };
  // Every pointer leads backwards in both packets, so the number of jumps alone decides between
  // them. The limit itself is still allowed.
  auto ok = Parse(packet(kMaxPointerHops));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(NameToText(ok->answer[1].name), "a.");
  auto over = Parse(packet(kMaxPointerHops + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "dns: too many compression pointers");
}

TEST(Parse, BadDataOfNamedTypesIsRefused) {
  // The second MX matters most: its data ends after the label a, but the next byte in the packet
  // is a zero that would complete the name. The parser must stop at the end of the record's data,
  // not of the packet. The CNAME has a root name and one byte left over; the SOA has two root
  // names and a single byte in place of its 20 bytes of numbers.
  struct Case {
    const char* what;
    std::string rr;
  } cases[] = {
      {"MX without name", B({0, 0, 15, 0, 1, 0, 0, 0, 0, 0, 2, 0, 10})},
      {"MX name runs past its data",
       B({0, 0, 15, 0, 1, 0, 0, 0, 0, 0, 4, 0, 10, 1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"CNAME with trailing bytes", B({0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0})},
      {"SOA without its numbers", B({0, 0, 6, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(Header(0, 1, 0, 0) + c.rr)) << c.what;
  }
  // Empty data of a named type (an update's "delete" form) is kept empty.
  auto m = Parse(Header(0, 1, 0, 0) + B({0, 0, 2, 0, 255, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->answer[0].data.empty());
}

// An OPT record uses the class field for the UDP payload size and the TTL for the extended rcode,
// version and flags, hence the odd parameters.
std::string OptRR(std::string options, int udp = 4096, std::uint32_t ttl32 = 0) {
  // The top bit is moved on its own so that all 32 bits fit an int. The masks below then drop the
  // sign bits that shifting a negative value brings in; 0x01000000 gives 1, 0, 0, 0.
  const int ttl = static_cast<int>(ttl32 & 0x7FFFFFFF) | static_cast<int>(ttl32 >> 31) << 31;
  return B({0, 0, 41, udp >> 8, udp & 255, (ttl >> 24) & 255, (ttl >> 16) & 255,
            (ttl >> 8) & 255, ttl & 255, static_cast<int>(options.size() >> 8),
            static_cast<int>(options.size() & 255)}) +
         options;
}

std::string EcsOpt(std::string body) {
  // Option code 8 is the client subnet. Only the low length byte is filled, so a body may have up
  // to 255 bytes.
  return B({0, 8, 0, static_cast<int>(body.size())}) + body;
}

TEST(Parse, ClientSubnetValidation) {
  // A body is a two-byte family, the source prefix, the scope prefix and the address. Extra
  // address bytes are cut as long as they fit the family: /24 keeps three of four, but five are
  // refused for IPv4. With /20, three bytes are kept and the last loses its low four bits, 255
  // becoming 240.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::string standard;  // data after parsing
  } cases[] = {
      {"v4 /24", B({0, 1, 24, 0, 192, 0, 2}), true, B({0, 1, 24, 0, 192, 0, 2})},
      {"v4 /24 with a full address is cut", B({0, 1, 24, 0, 192, 0, 2, 77}), true,
       B({0, 1, 24, 0, 192, 0, 2})},
      {"v4 /20 host bits are masked", B({0, 1, 20, 0, 10, 1, 255}), true,
       B({0, 1, 20, 0, 10, 1, 240})},
      {"v4 /0", B({0, 1, 0, 0}), true, B({0, 1, 0, 0})},
      {"v4 /32", B({0, 1, 32, 0, 1, 2, 3, 4}), true, B({0, 1, 32, 0, 1, 2, 3, 4})},
      {"v6 /56", B({0, 2, 56, 0, 0x20, 1, 0xd, 0xb8, 1, 2, 3}), true,
       B({0, 2, 56, 0, 0x20, 1, 0xd, 0xb8, 1, 2, 3})},
      {"family 0 prefix 0", B({0, 0, 0, 0}), true, B({0, 0, 0, 0})},
      {"family 0 prefix 8", B({0, 0, 8, 0, 1}), false, ""},
      {"v4 prefix 33", B({0, 1, 33, 0, 1, 2, 3, 4, 5}), false, ""},
      {"v6 prefix 129", B({0, 2, 129, 0}) + std::string(17, '\0'), false, ""},
      {"v4 /24 with two bytes", B({0, 1, 24, 0, 192, 0}), false, ""},
      {"v4 with five bytes", B({0, 1, 24, 0, 1, 2, 3, 4, 5}), false, ""},
      {"family 3", B({0, 3, 0, 0}), false, ""},
      {"too short", B({0, 1, 0}), false, ""},
  };
  for (const auto& c : cases) {
    const std::string p = Header(1, 0, 0, 1, 1, 0x0100) + B({0, 0, 1, 0, 1}) + OptRR(EcsOpt(c.body));
    auto m = Parse(p);
    // Nothing below may touch m when the case is meant to fail, so a wrong outcome ends the test
    // here.
    ASSERT_EQ(m.has_value(), c.ok) << c.what;
    if (!c.ok) continue;
    ASSERT_EQ(m->additional[0].options.size(), 1u);
    EXPECT_EQ(Hex(m->additional[0].options[0].data), Hex(c.standard)) << c.what;
    // The normalised form must be stable: reading it a second time changes nothing more.
    auto again = Parse(Serialize(*m).value());
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(*again, *m) << c.what;
  }
}

TEST(Parse, OptRecordsStayInPlaceWithTheirOptions) {
  const std::string cookie = B({0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::string a = B({1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 1});
  // OPT first, then an ordinary record: the order survives.
  const std::string p = Header(0, 0, 0, 2) + OptRR(cookie, 1232, 0x00008000) + a;
  auto m = Parse(p);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->additional.size(), 2u);
  EXPECT_EQ(m->additional[0].type, kTypeOPT);
  EXPECT_EQ(m->additional[0].cls, 1232);
  EXPECT_EQ(m->additional[0].ttl, kOptFlagDO);
  ASSERT_EQ(m->additional[0].options.size(), 1u);
  EXPECT_EQ(m->additional[0].options[0].code, kOptionCookie);
  // Equal bytes prove the order, the options and the flags at once; the input has no compression
  // that could make the two differ.
  EXPECT_EQ(Serialize(*m).value(), p);

  // Options that do not fill the data exactly are refused.
  EXPECT_FALSE(Parse(Header(0, 0, 0, 1) + OptRR(B({0, 10, 0, 8, 1}))));
  // Here even the option's own length field is cut in half; above, it promises 8 bytes and only
  // one follows.
  EXPECT_FALSE(Parse(Header(0, 0, 0, 1) + OptRR(B({0, 10, 0}))));
}

TEST(Message, ExtendedRcodeJoinsHeaderAndOpt) {
  // BADVERS (16): header 0, OPT TTL top byte 1.
  auto m = Parse(Header(0, 0, 0, 1, 1, 0x8000) + OptRR("", 4096, 0x01000000));
  ASSERT_TRUE(m);
  // The OPT byte supplies the bits above the header's four: 1 * 16 + 0 = 16.
  EXPECT_EQ(m->rcode(), 16);
  // Without an OPT record the header's low four bits are the whole code.
  auto plain = Parse(Header(0, 0, 0, 0, 1, 0x8003));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rcode(), 3);
}

TEST(Message, CopyIsDeep) {
  Message m;
  m.question.push_back({N("a.lab"), kTypeA, kClassINET});
  m.additional.push_back(NewOPT(1232));
  Message c = m;
  // The copy is changed at two depths, in a list inside a record and in a name, and the original
  // must show neither.
  c.additional[0].options.push_back({kOptionCookie, "12345678"});
  c.question[0].name = N("b.lab");
  EXPECT_TRUE(m.additional[0].options.empty());
  EXPECT_EQ(NameToText(m.question[0].name), "a.lab.");
}

TEST(Serialize, RefusesWhatCannotBeWritten) {
  Message m;
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x escape.
  m.question.push_back({"\x03" "abc", kTypeA, kClassINET});  // no zero label
  EXPECT_FALSE(Serialize(m));
  Message big;
  // 70,000 bytes cannot be expressed in the 16-bit data length.
  big.answer.push_back({N("."), 16, 1, 0, std::string(70000, 'x'), {}});
  EXPECT_FALSE(Serialize(big));
  // A failed AppendWire must leave what the caller already had in the buffer, with no half-written
  // message behind it.
  std::string out = "keep";
  EXPECT_FALSE(AppendWire(big, out));
  EXPECT_EQ(out, "keep");
  // Each record fits on its own, the message does not: refused whole.
  Message many;
  many.question.push_back({N("a.lab"), kTypeA, kClassINET});
  // Each answer takes 11 + 30,000 bytes, and header and question 23: three answers make 90,056,
  // over the limit, and two make 60,045, which fits.
  for (int i = 0; i < 3; ++i) many.answer.push_back({N("."), 16, 1, 0, std::string(30000, 'x'), {}});
  EXPECT_GT(WireSize(many), kMaxMessageLen);
  auto st = AppendWire(many, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dns: message too long");
  EXPECT_EQ(out, "keep");
  many.answer.pop_back();
  EXPECT_EQ(Serialize(many).value().size(), WireSize(many));
}

TEST(Names, TextForms) {
  // An escaped dot belongs to its label, so a\.b is one label of three bytes. A backslash with
  // three decimal digits stands for one byte, here zero. Empty text means the root, and names
  // turned back into text end with a dot.
  struct Case {
    const char* text;
    std::string wire;
    const char* back;
  } cases[] = {
      {".", B({0}), "."},
      {"", B({0}), "."},
      {"www.example.lab", B({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'l', 'a', 'b', 0}),
       "www.example.lab."},
      {"a\\.b.c.", B({3, 'a', '.', 'b', 1, 'c', 0}), "a\\.b.c."},
      {"\\000x.", B({2, 0, 'x', 0}), "\\000x."},
  };
  for (const auto& c : cases) {
    auto w = NameFromText(c.text);
    ASSERT_TRUE(w) << c.text;
    EXPECT_EQ(*w, c.wire) << c.text;
    EXPECT_EQ(NameToText(*w), c.back) << c.text;
  }
  EXPECT_FALSE(NameFromText("a..b"));
  // A label may have 63 bytes at most.
  EXPECT_FALSE(NameFromText(std::string(64, 'a')));
  // replace with a length of zero inserts a dot after the first letter, giving labels of 1, 129
  // and 130 bytes: too long singly and together.
  EXPECT_FALSE(NameFromText(std::string(130, 'a').replace(1, 0, ".") + "." + std::string(130, 'b')));
  // The escape ends after two of its three digits.
  EXPECT_FALSE(NameFromText("a\\25"));
}

TEST(NewID, DrawsFromARandomSource) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 400; ++i) seen.insert(NewID());
  // 400 draws from 65536 values almost never collide more than a few times.
  EXPECT_GT(seen.size(), 380u);
}

// dnspython writes a message with compression in every place it may use it;
// we parse it, write it uncompressed, and dnspython must read back the same
// records.
TEST(CrossCheck, DnspythonReadsWhatWeWrite) {
  if (testutil::Sh("/usr/bin/python3 -c 'import dns.message' 2>/dev/null").status != 0) {
    KETCTL_SKIP_MISSING("dnspython not installed");
  }
  testutil::TempDir dir;
  // Writes the wire form to its first argument and a text form to its second. canon sorts the
  // records within a set, so their order there does not count, but the order of sets and sections
  // does. The TYPE65280 data starts like a pointer to offset 12 and has to survive untouched.
  dir.Write("make.py", R"PY(
import sys, dns.message, dns.rrset, dns.edns, dns.flags
def canon(m):
    out = [str(m.id), str(m.flags), str(m.edns), str(m.payload), repr(m.options)]
    for sec in (m.question, m.answer, m.authority, m.additional):
        out.append(";")
        for rrset in sec:
            out.append(rrset.name.to_text() + " " + str(rrset.rdtype) + " " + str(rrset.ttl))
            out.extend(sorted(r.to_text() for r in rrset))
    return "\n".join(out) + "\n"
m = dns.message.make_response(dns.message.make_query("www.example.lab.", "A", use_edns=0,
    options=[dns.edns.ECSOption("192.0.2.0", 24), dns.edns.GenericOption(10, b"12345678")]))
m.id = 4660
def add(section, name, rdtype, *texts):
    section.append(dns.rrset.from_text(name, 300, "IN", rdtype, *texts))
add(m.answer, "www.example.lab.", "CNAME", "web.example.lab.")
add(m.answer, "web.example.lab.", "A", "192.0.2.1", "192.0.2.2")
add(m.answer, "web.example.lab.", "AAAA", "2001:db8::1")
add(m.answer, "example.lab.", "MX", "10 mail.example.lab.")
add(m.answer, "_sip._udp.example.lab.", "SRV", "0 5 5060 sip.example.lab.")
add(m.answer, "example.lab.", "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.lab.')
add(m.answer, "example.lab.", "RP", "admin.example.lab. txt.example.lab.")
add(m.answer, "example.lab.", "AFSDB", "1 afs.example.lab.")
add(m.answer, "example.lab.", "KX", "5 kx.example.lab.")
add(m.answer, "example.lab.", "PX", "5 map.example.lab. px.example.lab.")
add(m.answer, "example.lab.", "RT", "5 rt.example.lab.")
add(m.answer, "sub.example.lab.", "DNAME", "other.example.lab.")
add(m.answer, "1.2.0.192.in-addr.arpa.", "PTR", "web.example.lab.")
add(m.answer, "example.lab.", "TXT", '"v=spf1 -all" "second"')
add(m.answer, "example.lab.", "TYPE65280", r"\# 4 c00c0102")
add(m.authority, "example.lab.", "NS", "ns1.example.lab.", "ns2.example.lab.")
add(m.authority, "example.lab.", "SOA", "ns1.example.lab. host.example.lab. 1 7200 900 1209600 300")
add(m.additional, "ns1.example.lab.", "A", "192.0.2.53")
open(sys.argv[1], "wb").write(m.to_wire())
open(sys.argv[2], "w").write(canon(m))
)PY");
  // canon must stay the same as in make.py, since the two outputs are compared as text.
  dir.Write("read.py", R"PY(
import sys, dns.message
def canon(m):
    out = [str(m.id), str(m.flags), str(m.edns), str(m.payload), repr(m.options)]
    for sec in (m.question, m.answer, m.authority, m.additional):
        out.append(";")
        for rrset in sec:
            out.append(rrset.name.to_text() + " " + str(rrset.rdtype) + " " + str(rrset.ttl))
            out.extend(sorted(r.to_text() for r in rrset))
    return "\n".join(out) + "\n"
m = dns.message.from_wire(open(sys.argv[1], "rb").read())
sys.stdout.write(canon(m))
)PY");
  ASSERT_EQ(testutil::Sh("/usr/bin/python3 " + dir.File("make.py") + " " + dir.File("in.bin") +
                         " " + dir.File("in.txt"))
                .status,
            0);
  const std::string in = dir.Read("in.bin");
  auto m = Parse(in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, 4660);
  auto out = Serialize(*m);
  ASSERT_TRUE(out);
  EXPECT_GT(out->size(), in.size());  // compression undone
  dir.Write("out.bin", *out);
  auto r = testutil::Sh("/usr/bin/python3 " + dir.File("read.py") + " " + dir.File("out.bin"));
  // A failure here means that dnspython could not read our bytes at all; the comparison below
  // finds records that were read but differ.
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir.Read("in.txt"));
  // And our own second reading agrees with the first.
  EXPECT_EQ(Parse(*out).value(), *m);
}

}  // namespace
}  // namespace ketctl::dns
