/*
 * Runs the uci program and turns its text into values that the service can use. Show hands the
 * captured listing to ParseUciShow, which walks it once with a single index and collects sections,
 * each with the options that follow it; Values and First then look options up in them. Get reads
 * one key without the parser, and Change passes on one modification.
 */
#include "internal/service/uci.h"

#include "internal/base/text.h"
#include "internal/netcfg/exec.h"

namespace ketctl::service {

// The first entry of that name wins. The pointer leads into options, so it holds only while the
// section lives and its options are not altered.
const std::vector<std::string>* UciSection::Values(std::string_view option) const {
  for (const auto& [key, values] : options) {
    if (key == option) return &values;
  }
  return nullptr;
}

// An option that is unset and one whose first value is empty both give ""; Values tells them
// apart.
std::string UciSection::First(std::string_view option) const {
  const auto* v = Values(option);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

namespace {

// Reads the quoted values of one line from text[i], up to its line feed;
// false when the line is not in the form uci writes.
bool readValues(std::string_view text, std::size_t& i, std::vector<std::string>& out) {
  // Only a line feed outside quotes ends the loop; one inside is part of the value. For 'it'\''s'
  // 'two' the result is it's and two, and '' gives an empty value.
  while (i < text.size() && text[i] != '\n') {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] != '\'') return false;
    ++i;
    std::string v;
    while (true) {
      // The text ended inside a quote. Values already in out are incomplete, and the caller drops
      // them.
      if (i >= text.size()) return false;
      if (text[i] == '\'') {
        // '\'' inside a value is a quote.
        if (text.substr(i, 4) == "'\\''") {
          v.push_back('\'');
          i += 4;
          continue;
        }
        ++i;
        break;
      }
      v.push_back(text[i++]);
    }
    out.push_back(std::move(v));
  }
  return true;
}

}  // namespace

std::vector<UciSection> ParseUciShow(std::string_view package, std::string_view text) {
  std::vector<UciSection> sections;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = text.find('=', i);
    const std::size_t nl = text.find('\n', i);
    // No equals sign before the line's end: the line is skipped, or the parse ends if it is the
    // last one without a line feed. Otherwise the key would run on into the next line.
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      if (nl == std::string_view::npos) break;
      i = nl + 1;
      continue;
    }
    const std::string_view key = text.substr(i, eq - i);
    i = eq + 1;
    const std::vector<std::string_view> parts = base::Split(key, ".");
    std::vector<std::string> values;
    bool ok;
    if (parts.size() == 2) {
      // pkg.section=type, unquoted.
      const std::size_t end = std::min(text.find('\n', i), text.size());
      values.emplace_back(text.substr(i, end - i));
      i = end;
      ok = true;
    } else {
      ok = readValues(text, i, values);
    }
    // To the end of the line, whatever was left unread.
    const std::size_t end = text.find('\n', i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    // Tested only after the values were read and i moved on, because a skipped option's value may
    // itself span lines, and its remainder must not be taken for new ones.
    if (!ok || parts.empty() || parts[0] != package || parts.size() < 2 || parts.size() > 3) continue;
    const std::string section(parts[1]);
    if (parts.size() == 2) {
      sections.push_back({.name = section, .type = values.front(), .options = {}});
      continue;
    }
    // An option joins a section already seen, not necessarily the latest; without such a section
    // it is dropped.
    for (auto& s : sections) {
      if (s.name == section) {
        s.options.emplace_back(std::string(parts[2]), std::move(values));
        break;
      }
    }
  }
  return sections;
}

// The match is exact and minds case: "TRUE" and "" are false.
bool UciTrue(std::string_view value) {
  return value == "1" || value == "on" || value == "true" || value == "yes" || value == "enabled";
}

std::optional<std::string> Uci::Get(const std::string& key) const {
  netcfg::Completed done = netcfg::Execute({program_, "-q", "get", key}, netcfg::Capture::kStdout);
  if (!done.status) {
    base::Wipe(done.out);
    return std::nullopt;
  }
  std::string value = done.out;
  base::Wipe(done.out);
  // Takes off one line feed only, so a value that ends in its own keeps it.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

base::Result<std::vector<UciSection>> Uci::Show(const std::string& package) const {
  const netcfg::Completed done =
      netcfg::Execute({program_, "-q", "-X", "show", package}, netcfg::Capture::kStdout);
  // A package that does not exist is an empty one.
  if (!done.status && done.out.empty()) return std::vector<UciSection>{};
  return ParseUciShow(package, done.out);
}

// Nothing is committed here; that takes a call of its own, {"commit", "dhcp"}.
base::Status Uci::Change(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program_, "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return netcfg::run(argv);
}

}  // namespace ketctl::service
