/*
 * Tests HTTP1Reader alone, without a connection: literal response bytes go in, and what can be
 * seen from outside is gathered in an Outcome and compared as a whole. CheckEverySplit runs the
 * table rows whole, byte by byte and in two pieces, since the result must be the same however the
 * stream is cut. Two more tests cover a head that never ends and one reader used for several
 * responses.
 */
#include "internal/doh/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketctl::doh {
namespace {

using Step = HTTP1Reader::Step;

struct Outcome {
  Step step = Step::kMore;
  int status = 0;
  std::string body;
  bool cut = false;
  bool must_close = false;
  bool to_end = false;  // still reading a body that runs to the connection's end

  // Compares all members, so a new field is covered at once; the printer below has to be extended
  // by hand.
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  // Prints the body's size instead of its bytes, as one case has a body of tens of thousands.
  return os << "step " << static_cast<int>(o.step) << " status " << o.status << " body "
            << o.body.size() << " bytes, cut " << o.cut << ", close " << o.must_close << ", to end "
            << o.to_end;
}

// Feeds the pieces one after the other, stopping at the first end.
Outcome Run(const std::vector<std::string_view>& pieces) {
  HTTP1Reader reader;
  Request r;
  Outcome o;
  for (const auto piece : pieces) {
    o.step = reader.Feed(piece, r);
    // Pieces after the end are not fed, so bytes behind a response are noticed only when they come
    // in the same piece as its last byte.
    if (o.step != Step::kMore) break;
  }
  o.status = r.status;
  o.body = r.body;
  o.cut = r.cut;
  // Asked only after kDone: before that, in_ may hold half a line, and MustClose would be true for
  // that reason alone.
  o.must_close = o.step == Step::kDone && reader.MustClose();
  o.to_end = o.step == Step::kMore && reader.EndsWithConnection();
  return o;
}

// The same outcome whole, a byte at a time, and split in two anywhere (at
// a stride, for long ones): the reader must not depend on how the bytes
// arrive.
void CheckEverySplit(const std::string& wire, const Outcome& want, const std::string& name,
                     bool whole_only) {
  EXPECT_EQ(Run({wire}), want) << name << " (whole)";
  // For "okEXTRA" the byte-by-byte run stops at the "k" and never sees the rest, so must_close
  // would be false there and true here.
  if (whole_only) return;
  std::vector<std::string_view> bytes;
  // The view is made before substr: std::string::substr would return a temporary, and the stored
  // view would dangle.
  for (std::size_t i = 0; i < wire.size(); ++i) bytes.push_back(std::string_view(wire).substr(i, 1));
  EXPECT_EQ(Run(bytes), want) << name << " (byte by byte)";
  // A response of some 70,000 bytes is split at about 70 places instead of at each byte; short
  // ones are split everywhere.
  const std::size_t stride = wire.size() > 1000 ? 997 : 1;
  for (std::size_t i = 1; i < wire.size(); i += stride) {
    const std::string_view w = wire;
    const Outcome got = Run({w.substr(0, i), w.substr(i)});
    if (got != want) {
      ADD_FAILURE() << name << " (split at " << i << "): " << got << ", want " << want;
      // One failing split is enough; the others would mostly repeat the same message.
      return;
    }
  }
}

TEST(HTTP1Reader, Framings) {
  // Longer than kMaxBody, so the reader has to cut it.
  const std::string big(70000, 'x');
  struct Case {
    std::string name;
    std::string wire;
    // In the kBad rows, status and body show how far the reader got: status 0 when the status line
    // was refused, 200 when a header or chunk was, and "ok" when the fault came after the chunk's
    // data.
    Outcome want;
    bool whole_only = false;  // the outcome depends on what arrives together
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: a/b\r\n\r\nhello",
       {Step::kDone, 200, "hello", false, false, false}},
      {"no reason phrase", "HTTP/1.1 203\r\ncontent-length:2\r\n\r\nhi",
       {Step::kDone, 203, "hi", false, false, false}},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=1\r\nhel\r\nA\r\nlo, world!\r\n0\r\nTrailer: t\r\n\r\n",
       {Step::kDone, 200, "hello, world!", false, false, false}},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {Step::kDone, 200, "ok", false, false, false}},
      {"interim response first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {Step::kDone, 200, "ok", false, false, false}},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       {Step::kDone, 200, "ok", false, true, false}},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {Step::kDone, 200, "ok", false, true, false}},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
       {Step::kDone, 200, "ok", false, false, false}},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", {Step::kDone, 204, "", false, false, false}},
      {"404 with empty body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       {Step::kDone, 404, "", false, false, false}},
      {"bytes after the response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       {Step::kDone, 200, "ok", false, true, false}, true},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nsome",
       {Step::kMore, 200, "some", false, false, true}},
      {"cut at 65,535 bytes",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       {Step::kDone, 200, big.substr(0, kMaxBody), true, true, false}},
      {"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       {Step::kMore, 200, "abc", false, false, false}},
      {"bad status line", "HTTP/2 200\r\n\r\n", {Step::kBad, 0, "", false, false, false}},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", {Step::kBad, 0, "", false, false, false}},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", {Step::kBad, 200, "", false, false, false}},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", {Step::kBad, 200, "", false, false, false}},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok",
       {Step::kBad, 200, "", false, false, false}},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {Step::kBad, 200, "", false, false, false}},
      {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n",
       {Step::kBad, 200, "ok", false, false, false}},
  };
  for (const auto& c : cases) CheckEverySplit(c.wire, c.want, c.name, c.whole_only);
}

TEST(HTTP1Reader, EndlessHeadIsRefused) {
  HTTP1Reader reader;
  Request r;
  const std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  Step step = reader.Feed("HTTP/1.1 200 OK\r\n", r);
  // Each line is 112 bytes, so 200 of them make 22,400, well past the limit of 16,384. With the 17
  // bytes of the status line, the refusal comes at the 147th.
  for (int i = 0; i < 200 && step == Step::kMore; ++i) step = reader.Feed(line, r);
  EXPECT_EQ(step, Step::kBad);
}

TEST(HTTP1Reader, OneConnectionManyResponses) {
  HTTP1Reader reader;
  // The empty body checks that a response ends with its head when the length is 0, with no further
  // bytes to trigger it.
  for (const std::string body : {"one", "", "three"}) {
    // A new Request each time, because the reader appends to the body and does not clear it.
    Request r;
    const std::string wire =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(reader.Feed(wire, r), Step::kDone);
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(reader.MustClose());
    // Without this the reader would stay in kBody with nothing remaining, and the next Feed would
    // report kDone at once without reading the new head.
    reader.Reset();
  }
}

}  // namespace
}  // namespace ketctl::doh
