/*
 * Turns one LiveStatus into JSON text and picks the forwarder errors that deserve a log line.
 * StatusJSON appends through ObjectWriter, whose nested writers share one string, so the text
 * follows the order of the calls and a nested object has to be closed before its parent writes
 * again. ForwarderErrorLog keeps state between calls, so one instance has to see the snapshots in
 * order.
 */
#include "internal/runner/status.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "internal/jsonio/jsonio.h"

namespace ketctl::runner {
namespace {

// Members of nested objects in the file form of jsonio: two blanks per
// level, ": " after the key, ",\n" between members.
class ObjectWriter {
 public:
  // The brace is written at once and the string is held by reference, so it must outlive the
  // writer.
  explicit ObjectWriter(std::string& out, int level = 0) : out_(out), level_(level) {
    out_ += '{';
  }
  void Key(std::string_view key) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(level_ + 1) * 2, ' ');
    jsonio::AppendQuoted(out_, key);
    out_ += ": ";
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    jsonio::AppendQuoted(out_, value);
  }
  template <class Int>
  void Number(std::string_view key, Int value) {
    Key(key);
    out_ += fmt::format("{}", value);
  }
  void Decimal(std::string_view key, double value) {
    Key(key);
    out_ += fmt::format("{:.3f}", value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  ObjectWriter Object(std::string_view key) {
    Key(key);
    return ObjectWriter(out_, level_ + 1);
  }
  // No destructor does this, so each writer needs one call. An object without members ends as {}
  // on one line.
  void Close() {
    if (!first_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

}  // namespace

std::string StatusJSON(const LiveStatus& status) {
  std::string out;
  ObjectWriter top(out);
  top.Number("version", kStatusVersion);
  top.Number("pid", status.pid);
  top.Number("written_at", status.written_at);
  top.Number("started_at", status.started_at);
  top.Text("origin", status.saved_session ? "daemon" : "connect");

  const wg::Engine::Traffic& t = status.tunnel;
  // A handshake time of 0 means none yet. An age of 179 s is up and 180 s is not; a handshake
  // stamped after written_at has a negative age and counts as up.
  const bool up = t.latest_handshake > 0 &&
                  status.written_at - t.latest_handshake < wg::kRejectAfterTime.count();
  ObjectWriter tunnel = top.Object("tunnel");
  tunnel.Text("state", up ? "up" : "connecting");
  tunnel.Text("endpoint", t.endpoint);
  tunnel.Number("latest_handshake", t.latest_handshake);
  tunnel.Number("rx_bytes", t.rx_bytes);
  tunnel.Number("tx_bytes", t.tx_bytes);
  tunnel.Close();

  const doh::ForwarderStats::Snapshot& d = status.dns;
  ObjectWriter dns = top.Object("dns");
  dns.Text("url", status.dns_url);
  dns.Text("address", d.address);
  dns.Text("protocol", !d.connected ? "" : d.http2 ? "HTTP/2" : "HTTP/1.1");
  dns.Bool("connected", d.connected);
  dns.Number("answered", d.answered);
  dns.Number("failed", d.failed);
  dns.Number("timed_out", d.timed_out);
  dns.Decimal("mean_latency_ms", d.mean_latency_ms);
  dns.Number("last_answer_at", d.last_answer_at);
  dns.Bool("ready", status.dns_ready);
  dns.Close();

  // The message test keeps an engine report without text from hiding the forwarder's error.
  const bool engine_later = status.engine_error.at >= d.last_error_at &&
                            !status.engine_error.message.empty();
  ObjectWriter error = top.Object("last_error");
  error.Text("message", engine_later ? status.engine_error.message : d.last_error);
  error.Number("at", engine_later ? status.engine_error.at : d.last_error_at);
  error.Close();

  const RoutingStatus& r = status.routing;
  ObjectWriter routing = top.Object("routing");
  routing.Bool("in_force", r.in_force);
  routing.Number("checked_at", r.checked_at);
  routing.Number("restored", r.restored);
  routing.Number("restored_at", r.restored_at);
  routing.Text("last_restored", r.last_restored);
  routing.Bool("guard", r.guard);
  routing.Close();
  top.Close();
  return out;
}

std::string ForwarderErrorLog::Next(const doh::ForwarderStats::Snapshot& dns) {
  // Other errors leave the fields alone, so the same certificate error returning after one is
  // still known as logged.
  if (!dns.last_error_certificate) return {};
  // A failure later than the one seen last, with answers between the two.
  const bool fresh = dns.last_error_at > seen_at_;
  const bool again = fresh && dns.answered > answered_;
  // Both move only on a new failure, once the old count has been compared. With 12 and 0 stored, a
  // snapshot at 12 with 5 answers changes nothing, so a failure at 20 with 5 still finds 5 > 0.
  if (fresh) {
    seen_at_ = dns.last_error_at;
    answered_ = dns.answered;
  }
  if (dns.last_error == logged_ && !again) return {};
  logged_ = dns.last_error;
  return logged_;
}

}  // namespace ketctl::runner
