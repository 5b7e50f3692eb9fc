/*
 * Checks the JSON writer and the JSON readers against fixed texts and against each other. A table
 * of fields ties each JSON key to a struct member, and the same table drives writing with Indented
 * and Compact and reading with Read and ReadFrom. The early tests compare one call with a literal
 * result; the later ones take Read on the whole text as the reference and require ReadFrom and
 * ListReader to give the same values and the same error messages. To compare readers of different
 * types, the outcome of a read is flattened into one string, which covers value, absence and error
 * alike.
 */
#include "internal/jsonio/jsonio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ketctl::jsonio {
namespace {

// Holds one member of each kind the field tables handle here: text, optional list and integer. The
// defaulted comparison lets a test check a whole record at once, so a value landing in the wrong
// member shows up too.
struct Rec {
  std::string Server;
  std::string Key;
  TextList Routes;
  std::int64_t MTU = 0;
  bool operator==(const Rec&) const = default;
};

// The order of entries is the order of members in the written text, which the expected strings
// below depend on.
constexpr Field<Rec> kRecFields[] = {
    {"server", &Rec::Server},
    {"key", &Rec::Key},
    {"routes", &Rec::Routes},
    {"mtu", &Rec::MTU},
};

// AppendQuoted adds to the string it is given, so an empty one yields just the quoted form,
// surrounding quotes included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  // The NUL case passes its length, because a string built from the bare literal would end at the
  // NUL and be empty.
  const Case cases[] = {
      {"plain", "plain"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\b\f\x1f\x01", "\\u0008\\u000c\\u001f\\u0001"},
      {"<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},
      {"/ \x7f", "/ \x7f"},
      {"\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"a\xffz", "a\\ufffdz"},
      {"\xe2\x82", "\\ufffd\\ufffd"},           // cut short
      {"\xc0\xaf", "\\ufffd\\ufffd"},           // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // an encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", "\\u2028\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    // PrintToString keeps control bytes and invalid UTF-8 legible in a failure message.
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"") << testing::PrintToString(c.in);
  }
}

// Each level indents by two spaces, list elements take a line of their own, and an empty text is
// still written as a member.
TEST(JsonWriter, IndentedForm) {
  Rec r;
  r.Server = "s<1>";
  r.Key = "";
  r.Routes = std::vector<std::string>{"10.0.0.0/8", "a\"b"};
  r.MTU = -5;
  EXPECT_EQ(Indented(r, kRecFields),
            "{\n"
            "  \"server\": \"s\\u003c1\\u003e\",\n"
            "  \"key\": \"\",\n"
            "  \"routes\": [\n"
            "    \"10.0.0.0/8\",\n"
            "    \"a\\\"b\"\n"
            "  ],\n"
            "  \"mtu\": -5\n"
            "}");
}

// A list has three states that must stay distinct: absent is null, present but empty is [] on one
// line even in the indented form, and a filled one is spread out. The last member also shows that
// no comma follows it.
TEST(JsonWriter, ListsAbsentEmptyAndLast) {
  struct Lists {
    TextList A;
    TextList B;
    TextList C;
  };
  constexpr Field<Lists> fields[] = {{"a", &Lists::A}, {"b", &Lists::B}, {"c", &Lists::C}};
  Lists l;
  // An engaged but empty vector, unlike A, which is never assigned and so stays absent.
  l.B = std::vector<std::string>{};
  l.C = std::vector<std::string>{"x"};
  EXPECT_EQ(Indented(l, fields),
            "{\n  \"a\": null,\n  \"b\": [],\n  \"c\": [\n    \"x\"\n  ]\n}");
  EXPECT_EQ(Compact(l, fields), R"({"a":null,"b":[],"c":["x"]})");
}

TEST(JsonWriter, CompactForm) {
  struct Login {
    std::string Username;
    std::string Password;
  };
  constexpr Field<Login> fields[] = {{"username", &Login::Username},
                                     {"password", &Login::Password}};
  const Login login{"user 1", "p&<>\"\\w\n"};
  EXPECT_EQ(Compact(login, fields),
            R"({"username":"user 1","password":"p\u0026\u003c\u003e\"\\w\n"})");
  // Members that were never set are still written, with their defaults: empty text, null list.
  Rec r;
  r.MTU = 1420;
  EXPECT_EQ(Compact(r, kRecFields), R"({"server":"","key":"","routes":null,"mtu":1420})");
}

TEST(JsonWriter, NoFields) {
  struct Empty {};
  // Fields<Empty>{} stands for an empty table, since C++ has no arrays of length zero to pass in
  // its place.
  EXPECT_EQ(Indented(Empty{}, Fields<Empty>{}), "{}");
  EXPECT_EQ(Compact(Empty{}, Fields<Empty>{}), "{}");
}

// INT64_MIN is the hard case for printing and parsing by magnitude: 9223372036854775808 is one
// more than INT64_MAX, so negating the value in a signed 64-bit integer would overflow.
TEST(JsonWriter, ExtremeIntegers) {
  Rec r;
  r.MTU = INT64_MIN;
  EXPECT_EQ(Compact(r, kRecFields),
            R"({"server":"","key":"","routes":null,"mtu":-9223372036854775808})");
  auto back = Read<Rec>(Compact(r, kRecFields), kRecFields);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// Aggregate initialisation goes by position, so these parameters must keep the order in which Rec
// declares its members.
Rec Make(std::string server, std::string key, TextList routes, std::int64_t mtu) {
  return Rec{std::move(server), std::move(key), std::move(routes), mtu};
}

using List = std::vector<std::string>;

TEST(JsonReader, AcceptedInputs) {
  struct Case {
    std::string in;
    Rec want;
  };
  // Some literals are split in two because a \x escape takes in every hex digit that follows:
  // written in one piece, \xbf and erver would be read as \xbfe and rver.
  const Case cases[] = {
      {"{}", Rec{}},
      {"null", Rec{}},
      {" \t\r\nnull\n ", Rec{}},
      {"{} \n\t\r ", Rec{}},
      {R"({"server":"a","key":"k","routes":["r"],"mtu":7})", Make("a", "k", List{"r"}, 7)},
      // Exact key first, else any letter case; the later duplicate wins.
      {R"({"SERVER":"a"})", Make("a", "", std::nullopt, 0)},
      {R"({"Server":"a","server":"b"})", Make("b", "", std::nullopt, 0)},
      {R"({"server":"b","SeRvEr":"a"})", Make("a", "", std::nullopt, 0)},
      {R"({"MTU":1,"mtu":2,"Mtu":3})", Make("", "", std::nullopt, 3)},
      // Long s and the Kelvin sign fold onto s and k.
      {"{\"\xc5\xbf" "erver\":\"a\",\"\xe2\x84\xaa" "ey\":\"b\"}", Make("a", "b", std::nullopt, 0)},
      {R"({"servers":"a","serve":"b","":"c"})", Rec{}},
      // Unknown members of any shape and depth are skipped.
      {R"({"x":{"a":[1,{"b":null,"server":"no"}],"c":"d"},"y":[[[]]],"z":true,"server":"a"})",
       Make("a", "", std::nullopt, 0)},
      // null leaves texts and numbers alone but resets a list.
      {R"({"server":null,"mtu":null,"routes":null})", Rec{}},
      {R"({"server":"a","server":null,"mtu":4,"mtu":null})", Make("a", "", std::nullopt, 4)},
      {R"({"routes":["a"],"routes":null})", Rec{}},
      {R"({"routes":["a","b"],"routes":["c"]})", Make("", "", List{"c"}, 0)},
      {R"({"routes":[]})", Make("", "", List{}, 0)},
      {R"({"routes":["a",null]})", Make("", "", List{"a", ""}, 0)},
      {R"({"mtu":9223372036854775807})", Make("", "", std::nullopt, INT64_MAX)},
      {R"({"mtu":-9223372036854775808})", Make("", "", std::nullopt, INT64_MIN)},
      {R"({"mtu":-0})", Rec{}},
      {R"({"server":"a\u0001\/\u00e9\ud83d\ude00"})",
       Make("a\x01/\xc3\xa9\xf0\x9f\x98\x80", "", std::nullopt, 0)},
      {R"({"server":"\u003c\u0026\u003e\u2028"})", Make("<&>\xe2\x80\xa8", "", std::nullopt, 0)},
      // Invalid UTF-8 and unpaired surrogates read as U+FFFD.
      {"{\"server\":\"a\xff" "b\xe2\x82\"}", Make("a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd", "",
                                                 std::nullopt, 0)},
      {R"({"server":"\ud800","key":"\udc00x\ud800\u0041"})",
       Make("\xef\xbf\xbd", "\xef\xbf\xbdx\xef\xbf\xbd" "A", std::nullopt, 0)},
      {R"({"server":"\\\ud800\"\\"})", Make("\\\xef\xbf\xbd\"\\", "", std::nullopt, 0)},
  };
  for (const Case& c : cases) {
    auto got = Read<Rec>(c.in, kRecFields);
    // ASSERT ends the test here because the next line dereferences the result, which needs a
    // value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(JsonReader, RejectedInputs) {
  // Besides broken syntax, this covers well-formed texts of the wrong type. For mtu, 1.0 and 1e3
  // are refused although their values are whole, and 9223372036854775808 is refused as one past
  // INT64_MAX. The last case shows that unknown members around a bad one do not hide it.
  const std::string cases[] = {
      "",
      " ",
      "[]",
      "[{}]",
      "\"x\"",
      "1",
      "true",
      "{",
      "{\"server\"",
      "{\"server\":",
      "{\"server\":\"a\"",
      "{\"server\":\"a\",}",
      "{\"server\":\"a\" \"mtu\":1}",
      "{} x",
      "{}{}",
      "{} null",
      "{/*c*/}",
      "\xef\xbb\xbf{}",
      "{'server':'a'}",
      "{server:\"a\"}",
      "{\"server\":\"a\x01\"}",      // raw control byte in a string
      "{\"server\":\"\\x\"}",        // unknown escape
      "{\"server\":\"\\u12\"}",      // short escape
      "{\"mtu\":01}",
      "{\"mtu\":+1}",
      "{\"mtu\":\"1420\"}",
      "{\"mtu\":1.0}",
      "{\"mtu\":1e3}",
      "{\"mtu\":1E+2}",
      "{\"mtu\":9223372036854775808}",
      "{\"mtu\":-9223372036854775809}",
      "{\"mtu\":123456789012345678901234567890}",
      "{\"mtu\":true}",
      "{\"mtu\":[]}",
      "{\"server\":1}",
      "{\"server\":true}",
      "{\"server\":[\"a\"]}",
      "{\"server\":{}}",
      "{\"routes\":\"a\"}",
      "{\"routes\":{}}",
      "{\"routes\":[\"a\",1]}",
      "{\"routes\":[[\"a\"]]}",
      "{\"routes\":[{\"a\":1}]}",
      "{\"routes\":[true]}",
      "{\"x\":1,\"mtu\":\"1\",\"y\":2}",
  };
  for (const std::string& in : cases) {
    auto got = Read<Rec>(in, kRecFields);
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(in);
    // Only the common prefix is checked here; exact wording is the business of the Messages test.
    EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
  }
}

// Callers may show these texts, so the wording is fixed: a type error names the JSON kind found,
// the key and the wanted type, and a syntax error gives an offset counted from zero, as with the x
// at 3 in "{} x".
TEST(JsonReader, Messages) {
  EXPECT_EQ(Read<Rec>("", kRecFields).error().message(), "json: unexpected end of input");
  EXPECT_EQ(Read<Rec>("{\"mtu\":", kRecFields).error().message(),
            "json: unexpected end of input");
  EXPECT_EQ(Read<Rec>("{\"mtu\":\"1\"}", kRecFields).error().message(),
            "json: cannot unmarshal string into field \"mtu\" of type int64");
  EXPECT_EQ(Read<Rec>("[]", kRecFields).error().message(),
            "json: cannot unmarshal array into an object");
  EXPECT_EQ(Read<Rec>("{\"routes\":[1]}", kRecFields).error().message(),
            "json: cannot unmarshal number into element of \"routes\" of type string");
  EXPECT_EQ(Read<Rec>("{} x", kRecFields).error().message(),
            "json: invalid character 'x' at offset 3");
  // Well-formedness is judged before types, whatever comes first.
  EXPECT_EQ(Read<Rec>("{\"mtu\":\"1\",", kRecFields).error().message(),
            "json: unexpected end of input");
  // The rejected text itself, possibly a secret, is not quoted back.
  auto bad = Read<Rec>("{\"key\":\"s3cr3t-t0ken\x01\"}", kRecFields);
  // The raw byte 0x01 after the text is what makes the string malformed, so the failure comes with
  // the value already passed over.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("s3cr3t"), std::string::npos) << bad.error().message();
}

// A reader that recursed once per bracket would need 100000 stack frames here. The mtu member
// after the arrays proves that skipping stops at the matching bracket and reading resumes.
TEST(JsonReader, DeeplyNestedUnknownValue) {
  const std::string deep = std::string("{\"x\":") + std::string(100000, '[') +
                           std::string(100000, ']') + ",\"mtu\":3}";
  auto got = Read<Rec>(deep, kRecFields);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->MTU, 3);
}

TEST(JsonReader, RoundTrip) {
  // The first two records differ only in an absent against an empty list, so the trip fails if
  // null and [] are confused. The third mixes characters that are written escaped with ones
  // written raw.
  const Rec recs[] = {
      Rec{},
      Make("", "", List{}, 0),
      Make("a\"\\<>&\n\x01\x7f/\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9", "k", List{"", "x y"}, -1),
  };
  for (const Rec& r : recs) {
    for (const std::string& text : {Indented(r, kRecFields), Compact(r, kRecFields)}) {
      auto back = Read<Rec>(text, kRecFields);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, r) << text;
    }
  }
}

// Texts long enough to be read twice (counted, then filled) read as short
// ones do: a repeated key's later list wins, whatever its length, and the
// lone surrogates and invalid bytes of a long text still read as U+FFFD.
TEST(JsonReader, LongLists) {
  List many;
  for (int i = 0; i < 20000; ++i) many.push_back("10.0." + std::to_string(i) + "/32");
  // This is a full record, so it also carries an empty server, an empty key and an mtu of 0 around
  // the list.
  const std::string long_list = Compact(Make("", "", many, 0), kRecFields);
  const std::string few = R"("routes":["a","b"])";
  // Drops the outer braces, leaving bare members that can be joined with others to make an object
  // with repeated keys.
  const std::string body = long_list.substr(1, long_list.size() - 2);
  struct Case {
    std::string text;
    Rec want;
  };
  // The long list is tried both before and after the short one, so a leftover of 20000 elements or
  // a list cut to two would show. In the last case the later server replaces the empty one inside
  // body.
  const Case cases[] = {
      {long_list, Make("", "", many, 0)},
      {"{" + body + "," + few + "}", Make("", "", List{"a", "b"}, 0)},
      {"{" + few + "," + body + "}", Make("", "", many, 0)},
      {"{" + body + R"(,"server":"\udc00 \u00e9 )" + "\xff\"}",
       Make("\xef\xbf\xbd \xc3\xa9 \xef\xbf\xbd", "", many, 0)},
  };
  for (const Case& c : cases) {
    auto got = Read<Rec>(c.text, kRecFields);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Prints only the start, as some of these texts run to hundreds of thousands of bytes.
    EXPECT_EQ(*got, c.want) << c.text.substr(0, 60);
  }
}

// A packed list reads and writes exactly as a list of strings does.
TEST(JsonReader, PackedListsAsListsOfStrings) {
  struct Packed {
    std::string Server;
    PackedList Routes;
  };
  constexpr Field<Packed> kPackedFields[] = {{"server", &Packed::Server}, {"routes", &Packed::Routes}};
  // Lists the same two keys as the packed table. With kRecFields the plain side would also write
  // key and mtu, and the written texts could not match.
  constexpr Field<Rec> kPlainFields[] = {{"server", &Rec::Server}, {"routes", &Rec::Routes}};
  std::string many = R"({"routes":[)";
  for (int i = 0; i < 20000; ++i) many += (i ? ",\"10.0." : "\"10.0.") + std::to_string(i) + "/32\"";
  many += "]}";
  // The last two texts fail in both readers, one on an element and one on the whole field, to
  // compare messages as well as values.
  const std::string texts[] = {
      R"({"routes":null})",
      R"({"routes":[]})",
      R"({"routes":["a",null,"","\u003c\ud800x","\u00e9"],"server":"s"})",
      R"({"routes":["a","b"],"ROUTES":["c"]})",
      R"({"routes":["a"],"routes":null})",
      R"({})",
      many,
      R"({"routes":["a",1]})",
      R"({"routes":"a"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto packed = Read<Packed>(text, kPackedFields);
    auto plain = Read<Rec>(text, kPlainFields);
    ASSERT_EQ(packed.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(packed.error().message(), plain.error().message());
      continue;
    }
    EXPECT_EQ(packed->Server, plain->Server);
    ASSERT_EQ(packed->Routes.has_value(), plain->Routes.has_value());
    // The assertion above makes presence equal on both sides, so this one check covers both
    // dereferences.
    if (plain->Routes) {
      EXPECT_TRUE(*packed->Routes == *plain->Routes);
    }
    EXPECT_EQ(Indented(*packed, kPackedFields), Indented(*plain, kPlainFields));
    EXPECT_EQ(Compact(*packed, kPackedFields), Compact(*plain, kPlainFields));
  }
}

// A text that is rewritten as it is read (bytes beyond ASCII) is still
// read once, piece by piece, never whole.
TEST(JsonReader, FromASourceInPiecesWhateverItHolds) {
  // The server text holds a valid two-byte character, the invalid byte 0xff and a lone surrogate
  // escape; the first must survive and the other two each become U+FFFD.
  std::string text = "{\"server\":\"caf\xc3\xa9\xff\\ud800\",\"routes\":[";
  for (int i = 0; i < 30000; ++i) text += (i ? ",\"10.0." : "\"10.0.") + std::to_string(i) + "/32\"";
  text += R"(],"mtu":1420})";
  std::size_t largest = 0, reads_from_start = 0;
  // A source copies up to n bytes starting at offset into buf and returns how many it copied; here
  // it also records how it was called.
  const Source source = [&](std::size_t offset, char* buf, std::size_t n) -> base::Result<std::size_t> {
    largest = std::max(largest, n);
    if (offset == 0) ++reads_from_start;
    // Clamping offset to the size keeps the unsigned subtraction from wrapping: at or past the end
    // it gives 0, so k is 0.
    const std::size_t k = std::min(n, text.size() - std::min(offset, text.size()));
    std::copy_n(text.data() + offset, k, buf);
    return k;
  };
  auto got = ReadFrom<Rec>(source, text.size(), kRecFields);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Server, "caf\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(got->Routes->size(), 30000u);
  // The text is over 468,000 bytes long, so this bound rules out a single request for all of it.
  EXPECT_LE(largest, std::size_t{64} * 1024);
  // The first three bytes, looked at for a byte-order mark, and the parse.
  EXPECT_EQ(reads_from_start, 2u);
}

// Read piece by piece, a text gives what ReadSlots gives it, errors
// included, however the pieces fall; a source that fails fails the read.
TEST(JsonReader, FromASourceAsWhole) {
  std::string many = R"({"server":"s","routes":[)";
  for (int i = 0; i < 30000; ++i) many += (i ? ",\"10.0." : "\"10.0.") + std::to_string(i) + "/32\"";
  many += R"(],"mtu":1420})";
  // The NUL case is built with its length, 16, which counts the 15 bytes of the object and the NUL
  // after it. The copy of many without its closing brace fails only after the entire list has been
  // read.
  const std::string texts[] = {
      many,
      R"({"routes":["a",null,""],"mtu":-3,"key":"k"})",
      "\xEF\xBB\xBF{}",
      R"({"server":"\u00e9\ud800","routes":["\udc00"]})",
      "{\"server\":\"caf\xc3\xa9\xff\"}",
      R"({"routes":["a",1]})",
      R"({"mtu":"1"})",
      R"({"routes":["a")",
      R"({"server":"s"} x)",
      R"([1])",
      "null",
      "",
      many.substr(0, many.size() - 1),
      // Rewritten as it is read: invalid UTF-8 and lone surrogates across
      // pieces, a pair of escapes, a NUL after the value.
      "{\"server\":\"\xe2\x82\xac\xe2\x82\\ud83d\\ude00\\ud800\\u0041\",\"routes\":[\"\xf0\x9f\"]}",
      std::string("{\"server\":\"\xc3\xa9\"}\0", 16),
      many + "\xff",
  };
  // Pieces of 1 byte split every escape and multi-byte character, 7 falls at shifting places, and
  // 1 << 20 exceeds the longest text, so only the size of the request limits it.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(piece) + ": " + text.substr(0, 40));
      const Source source = [&](std::size_t offset, char* buf,
                                std::size_t n) -> base::Result<std::size_t> {
        if (offset >= text.size()) return 0;
        // The source may return less than was asked while more text follows, so a short count must
        // not be taken for the end. With pieces of 7 and a request for 3, it gives 3.
        const std::size_t k = std::min({n, piece, text.size() - offset});
        std::copy_n(text.data() + offset, k, buf);
        return k;
      };
      auto whole = Read<Rec>(text, kRecFields);
      auto pieces = ReadFrom<Rec>(source, text.size(), kRecFields);
      ASSERT_EQ(pieces.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(*pieces, *whole);
      } else {
        // Messages include offsets, so they must count from the start of the text and not from the
        // start of a piece.
        EXPECT_EQ(pieces.error().message(), whole.error().message());
      }
    }
  }
  const Source failing = [](std::size_t offset, char* buf, std::size_t n) -> base::Result<std::size_t> {
    constexpr std::string_view kStart = "{\"mtu\":";
    // The first 7 bytes are valid JSON so far; the failure then strikes where a value is expected.
    if (offset >= kStart.size()) return base::Fail("read f: input/output error");
    const std::size_t k = std::min(n, kStart.size() - offset);
    std::copy_n(kStart.data() + offset, k, buf);
    return k;
  };
  // The stated size of 100 promises more than the 7 bytes served. The source's own message must
  // come back unchanged, not turned into a json error about the end of input.
  auto failed = ReadFrom<Rec>(failing, 100, kRecFields);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read f: input/output error");
}


namespace {

struct RoutesOnly {
  PackedList Routes;
};
constexpr Field<RoutesOnly> kRoutesOnlyFields[] = {{"routes", &RoutesOnly::Routes}};

// What a read gave, as one text: the list's texts or the error's.
std::string Outcome(const base::Result<PackedList>& r) {
  if (!r) return "error " + r.error().message();
  // Keeps an absent list apart from an empty one, which gives just "list".
  if (!*r) return "absent";
  std::string out = "list";
  // The brackets make empty texts and element borders visible: the elements a and "" give "list
  // [a] []".
  for (std::string_view t : **r) out.append(" [").append(t).append("]");
  return out;
}

std::string WholeOutcome(std::string_view text) {
  auto r = Read<RoutesOnly>(text, kRoutesOnlyFields);
  // The error sits in a result of another type, so it is wrapped again to reach the same
  // formatting as the list reader's errors.
  if (!r) return Outcome(base::Fail(r.error()));
  return Outcome(std::move(r->Routes));
}

// Cuts are offsets in ascending order. A 16-byte text with cuts 1 and 3 is fed as pieces of 1, 2
// and 13 bytes.
std::string PiecesOutcome(std::string_view text, const std::vector<std::size_t>& cuts) {
  ListReader reader("routes");
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, text.size());
    // Skips a cut that lies behind what was already fed. One equal to at is let through and feeds
    // an empty piece, which must change nothing.
    if (cut < at) continue;
    reader.Feed(text.substr(at, cut - at));
    at = cut;
  }
  reader.Feed(text.substr(at));
  // Finish is needed for the verdict: a number at the very end, as in the text 17, has no
  // following byte to close it, and only here is an unfinished text found out.
  return Outcome(reader.Finish());
}

}  // namespace

// The incremental reader gives what the whole-text reader gives, list or
// error, for the text whole, cut at every byte, and in pieces of one byte.
TEST(ListReader, AgreesWithTheWholeTextReaderWhereverCut) {
  // Several texts pair a type error with a later syntax error, which must win: in the one ending
  // in "x":} the string given for routes is passed over and the } at offset 33 is reported. Among
  // the numbers, 1e400 overflows a double and is refused at its last digit, while -1e-400 only
  // underflows and is accepted.
  const std::string texts[] = {
      R"({"routes":["10.0.0.0/8","192.0.2.1"]})",
      R"({"routes":null})",
      R"({"routes":[]})",
      "null",
      " {\n\t\"routes\" : [ \"a\" , null , \"\" ] \r}\n ",
      R"({"routes":["a",null,"","\u003c\ud800x","\u00e9"],"server":"s"})",
      R"({"routes":["a","b"],"ROUTES":["c"]})",
      R"({"Routes":["a"],"routes":null})",
      R"({"routes":["a"],"route\u017f":["b"]})",
      R"({"rout\u0065s":["e"]})",
      R"({"other":{"routes":["x"],"n":[1,-2.5e+3,true,false,null,{}]},"routes":["y"]})",
      R"({"routes":["\"\\\/\b\f\n\r\t","\ud83d\ude00","\udc00\ud800\ud800\udc00","\ud800\u0041"]})",
      "{\"routes\":[\"caf\xc3\xa9\",\"\xff\xfe\",\"\xe2\x82\",\"\xf0\x9f\x98\x80\"]}",
      R"({})",
      R"({"routes":["a",1]})",
      R"({"routes":["a",true,{"b":1},["c"]]})",
      R"({"routes":"a"})",
      R"({"routes":5})",
      R"({"routes":{"a":1}})",
      R"(["routes"])",
      R"("routes")",
      R"(17)",
      "",
      "   ",
      "{",
      R"({"routes":[)",
      R"({"routes":["a)",
      R"({"routes":["a\)",
      R"({"routes":["a\u00)",
      R"({"routes":["a"]})",
      R"({"routes":["a"]} x)",
      R"({"routes":["a"]} {})",
      R"({"routes":["a"]}})",
      R"({"routes":["a",]})",
      R"({"routes":["a"],})",
      R"({"routes" ["a"]})",
      R"({"routes":["a"] "x":1})",
      R"({routes:[]})",
      R"({"routes":['a']})",
      R"({"routes":["a	b"]})",
      R"({"routes":["\x"]})",
      R"({"routes":["\u12G4"]})",
      R"({"n":01})",
      R"({"n":-})",
      R"({"n":1.})",
      R"({"n":1.e5})",
      R"({"n":1e})",
      R"({"n":1e+})",
      R"({"n":-0.5E-7,"routes":["z"]})",
      R"({"n":1e400})",
      R"({"n":-1e-400,"routes":[]})",
      R"({"n":44e44444444!})",
      R"({"n":18446744073709551616,"m":-9223372036854775809})",
      "{\"n\":1" + std::string(400, '0') + "}",
      R"({"n":+1})",
      R"({"n":.5})",
      R"({"n":tru})",
      R"({"n":nulL})",
      R"({"n":falsey})",
      R"({"routes":["a"]}1)",
      R"({"routes":["a"],"n":1)",
      R"({"n":[1 2]})",
      R"({"n":{"a" "b"}})",
      R"({"n":{"a":1,}})",
      R"({"n":[}})",
      R"({"n":1})",
      "\xef\xbb\xbf{}",
      "\xef{}",
      "{}\xc3\xa9",
      R"({"routes":["a"],"routes":"b","x":})",
      R"([1,2)",
      "{\"routes\":[\"a\x01\"]}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string want = WholeOutcome(text);
    EXPECT_EQ(PiecesOutcome(text, {}), want);
    // The bound is inclusive, so the first and last cuts leave an empty piece before or after the
    // whole text.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // ASSERT stops at the first bad cut, where EXPECT would repeat much the same failure for
      // many offsets.
      ASSERT_EQ(PiecesOutcome(text, {cut}), want) << "cut at " << cut;
    }
    std::vector<std::size_t> every(text.size());
    // For a text of 3 bytes the cuts are 0, 1 and 2: an empty piece, then one byte at a time, the
    // last one fed by the final call after the loop.
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    EXPECT_EQ(PiecesOutcome(text, every), want);
  }
}

// A NUL byte between tokens is no white space, and refused: the parser
// behind the whole-text readers would take it for the end of the text.
TEST(ListReader, RefusesNulBytesOutsideStrings) {
  // Built from a count and a character, because appending the literal "\0" would add nothing.
  const std::string kNul(1, '\0');
  // The object takes bytes 0 to 15, so a NUL right after it is at offset 16, and at 17 with a
  // space between. The wanted texts include the "error " that Outcome puts in front.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"routes":["a"]})" + kNul + "x", "error json: invalid byte 0x00 at offset 16"},
      {R"({"routes":["a"]} )" + kNul, "error json: invalid byte 0x00 at offset 17"},
      {R"({"routes":)" + kNul + "[]}", "error json: invalid byte 0x00 at offset 10"},
      {kNul, "error json: invalid byte 0x00 at offset 0"},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    const std::string& want = c.second;
    EXPECT_EQ(PiecesOutcome(text, {1, 3}), want);
    EXPECT_EQ(WholeOutcome(text), want);
    // The whole-text reader fed piece by piece says the same.
    const Source source = [&](std::size_t offset, char* buf, std::size_t n) -> base::Result<std::size_t> {
      // Hands out at most two bytes per call, and clamps the offset so that the subtraction cannot
      // wrap.
      const std::size_t k = std::min({n, std::size_t{2}, text.size() - std::min(offset, text.size())});
      std::copy_n(text.data() + offset, k, buf);
      return k;
    };
    auto from = ReadFrom<RoutesOnly>(source, text.size(), kRoutesOnlyFields);
    ASSERT_FALSE(from.has_value());
    EXPECT_EQ("error " + from.error().message(), want);
  }
}

// A long list arrives in the pieces a transfer gives and reads back whole.
TEST(ListReader, LongListInPieces) {
  std::string text = R"({"routes":[)";
  for (int i = 0; i < 50000; ++i) {
    text += (i ? ",\"172.16." : "\"172.16.") + std::to_string(i >> 8) + "." +
            std::to_string(i & 255) + "/32\"";
  }
  text += "]}";
  ListReader reader("routes");
  // Each piece is a temporary string that dies after the call, which works because Feed takes its
  // bytes one by one into the reader's own state and keeps no view. The last piece is simply
  // shorter.
  for (std::size_t at = 0; at < text.size(); at += 16384) reader.Feed(text.substr(at, 16384));
  auto got = reader.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // There are two layers to check: the read succeeded, and the list it gave is present and not
  // null.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), 50000u);
  // This moves the list out of got, so it has to come after the size check.
  EXPECT_EQ(Outcome(std::move(*got)), WholeOutcome(text));
}

}  // namespace
}  // namespace ketctl::jsonio
