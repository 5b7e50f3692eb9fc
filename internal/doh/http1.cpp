/*
 * Speaks HTTP/1.1 for a Connection: Send turns a request into bytes in out_, Serialize hands them
 * over, and Receive feeds what comes back to an HTTP1Reader until the response ends, then finishes
 * the request. The reader is a state machine over a buffer of unconsumed bytes: Feed uses what the
 * current phase can take and keeps the rest for the next call. It must be reset between responses,
 * and MustClose has to be read before that, since Reset clears what it looks at.
 */
#include "internal/doh/http1.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace ketctl::doh {
namespace {

// Longest status line and header block, and longest chunk-size line.
constexpr std::size_t kMaxHead = 16384;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes must match first: this form of std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  // Written as a sum because hay.size() - needle.size() would wrap when the needle is the longer
  // one.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualsNoCase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool AppendBody(Request& r, std::string_view data) {
  // Cannot wrap as long as the body grows only through this function, which never takes it past
  // kMaxBody. Data that fills the room exactly is not a cut.
  const std::size_t room = kMaxBody - r.body.size();
  if (data.size() > room) {
    r.body.append(data.substr(0, room));
    r.cut = true;
    return false;
  }
  r.body.append(data);
  return true;
}

void HTTP1Reader::Reset() {
  phase_ = kHead;
  in_.clear();
  remaining_ = 0;
  close_ = false;
}

HTTP1Reader::Step HTTP1Reader::Feed(std::string_view data, Request& r) {
  in_.append(data);
  std::size_t pos = 0;
  Step step = Step::kMore;
  while (step == Step::kMore) {
    // A view into in_, which is why in_ is left alone inside the loop: pos counts what has been
    // consumed, and the bytes are erased once at the end.
    const std::string_view in = std::string_view(in_).substr(pos);
    if (phase_ == kHead) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // Bounds what is buffered while no end is in sight. The test below repeats the limit for a
        // head that arrives complete in one piece.
        if (in.size() > kMaxHead) return Step::kBad;
        break;
      }
      // end + 2 keeps the CRLF of the last line, so ParseHead finds one at the end of every line.
      if (end > kMaxHead || !ParseHead(in.substr(0, end + 2), r)) return Step::kBad;
      pos += end + 4;
    } else if (phase_ == kBody || phase_ == kChunkData || phase_ == kToClose) {
      const std::size_t n = phase_ == kToClose ? in.size() : std::min(remaining_, in.size());
      if (!AppendBody(r, in.substr(0, n))) {
        // Cut: the rest of this body is never read, so the connection goes.
        close_ = true;
        pos = in_.size();
        step = Step::kDone;
        break;
      }
      pos += n;
      if (phase_ == kToClose) break;
      remaining_ -= n;
      // More body is due but the input is used up. A body of length 0 passes this test with n = 0
      // and is done without another byte.
      if (remaining_ > 0) break;
      if (phase_ == kBody) {
        step = Step::kDone;
      } else {
        phase_ = kChunkEnd;
      }
    } else {
      const auto eol = in.find("\r\n");
      if (eol == std::string_view::npos) {
        if (in.size() > kMaxHead) return Step::kBad;
        break;
      }
      if (eol > kMaxHead) return Step::kBad;
      const std::string_view line = in.substr(0, eol);
      pos += eol + 2;
      // Chunk data is followed by a CRLF of its own, so the line read here must be empty; anything
      // else means the chunk was longer than its stated size.
      if (phase_ == kChunkEnd) {
        if (!line.empty()) return Step::kBad;
        phase_ = kChunkSize;
      } else if (phase_ == kChunkSize) {
        // Drops a chunk extension: "3;x=1" leaves "3". The size is hexadecimal, so "A" means 10
        // bytes.
        const std::string_view digits = Trim(line.substr(0, line.find(';')));
        std::size_t size = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // from_chars stops at the first character that is no digit, so the end pointer has to be
        // checked too. A size too large for size_t comes back as an error.
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
          return Step::kBad;
        }
        remaining_ = size;
        phase_ = size == 0 ? kTrailer : kChunkData;
      } else if (line.empty()) {  // the blank line that ends the trailer
        step = Step::kDone;
      }
    }
  }
  // Whatever stays in in_ after kDone followed the response, and makes MustClose true.
  in_.erase(0, pos);
  return step;
}

bool HTTP1Reader::ParseHead(std::string_view head, Request& r) {
  const auto eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // The shortest line allowed is 12 characters, as in "HTTP/1.1 203": the minor version is at 7, a
  // space at 8, the status at 9 to 11. A reason phrase needs a space before it.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return false;
  }
  int status = 0;
  const auto res = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
  if (res.ec != std::errc() || res.ptr != status_line.data() + 12 || status < 100) return false;
  // Stored before the headers are read, so the status is set even when a later header line is
  // refused.
  r.status = status;
  bool close = status_line[7] == '0';  // HTTP/1.0 closes unless told otherwise
  bool chunked = false, have_length = false;
  std::size_t length = 0;
  for (std::size_t p = eol + 2; p < head.size();) {
    const auto e = head.find("\r\n", p);
    const std::string_view line = head.substr(p, e - p);
    p = e + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "content-length")) {
      std::size_t n = 0;
      const auto lr = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || lr.ec != std::errc() || lr.ptr != value.data() + value.size()) return false;
      // Two different lengths leave the body's end unknown.
      if (have_length && n != length) return false;
      length = n;
      have_length = true;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      chunked = ContainsNoCase(value, "chunked");
    } else if (EqualsNoCase(name, "connection")) {
      if (ContainsNoCase(value, "close")) close = true;
      if (ContainsNoCase(value, "keep-alive")) close = false;
    }
  }
  // phase_ is still kHead, so Feed's loop parses the next head, which overwrites this status.
  if (status < 200) return true;  // interim: the real response follows
  close_ = close;
  // The order matters: 204 and 304 have no body whatever their headers say, and chunked comes
  // before the length because it wins when both are given.
  if (status == 204 || status == 304 || (have_length && length == 0 && !chunked)) {
    phase_ = kBody;
    remaining_ = 0;
  } else if (chunked) {
    phase_ = kChunkSize;
  } else if (have_length) {
    phase_ = kBody;
    remaining_ = length;
  } else {
    phase_ = kToClose;
    close_ = true;
  }
  return true;
}

bool HTTP1::Send(Request* r) {
  const Endpoint& ep = conn_.endpoint();
  fmt::format_to(std::back_inserter(out_),
                 "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nAccept: {}\r\n"
                 "Content-Length: {}\r\n\r\n",
                 ep.target, ep.host, kMediaType, kMediaType, r->wire.size());
  out_ += r->wire;
  // Clears the state left by the previous response, which would otherwise be applied to this one.
  reader_.Reset();
  r->stream = 0;
  conn_.Link(r);
  return true;
}

// The room argument is not used: the request goes out whole.
bool HTTP1::Serialize(std::vector<std::uint8_t>& out, std::size_t) {
  // One request at a time: what is here is at most one request long.
  out.insert(out.end(), out_.begin(), out_.end());
  out_.clear();
  return true;
}

bool HTTP1::Receive(std::string_view data) {
  Request* r = conn_.head();
  if (r == nullptr) return data.empty();  // bytes nobody asked for
  const HTTP1Reader::Step step = reader_.Feed(data, *r);
  if (step == HTTP1Reader::Step::kBad) return false;
  if (step == HTTP1Reader::Step::kMore) return true;
  const bool must_close = reader_.MustClose();
  reader_.Reset();
  // Finish comes before Close, which would drop a request still on the connection. r is not
  // touched afterwards.
  conn_.Finish(r, IsOK(r->status));
  if (must_close) conn_.Close();
  return true;
}

void HTTP1::AtEOF() {
  // An answer without a length ends with the connection.
  Request* r = conn_.head();
  // In any other phase the response is incomplete, and r is left on the connection.
  if (r != nullptr && reader_.EndsWithConnection()) conn_.Finish(r, IsOK(r->status));
}

}  // namespace ketctl::doh
