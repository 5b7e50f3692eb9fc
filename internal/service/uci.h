// Reading and changing UCI configuration through OpenWrt's `uci` program,
// run by argument vector (never through a shell), and the parsed form of
// `uci -X show <package>`, in which every section has its real name
// (cfgXXXXXX for an unnamed one, as init scripts name them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::service {

struct UciSection {
  std::string name;
  std::string type;
  // Options in the order shown; a list has several values.
  std::vector<std::pair<std::string, std::vector<std::string>>> options;

  // The values of an option, nullptr when it is not set.
  const std::vector<std::string>* Values(std::string_view option) const;
  // The first value of an option, "" when it is not set.
  std::string First(std::string_view option) const;
};

// Parses the text of `uci -X show PACKAGE`: lines "pkg.section=type" and
// "pkg.section.option='value' 'value'...", values in single quotes with a
// quote written '\''. A value may hold any byte, a line break too. Lines of
// another package or that cannot be read are skipped.
std::vector<UciSection> ParseUciShow(std::string_view package, std::string_view text);

// UCI's booleans as its scripts read them.
bool UciTrue(std::string_view value);

class Uci {
 public:
  explicit Uci(std::string program) : program_(std::move(program)) {}
  // `uci -q get KEY`: the value without its line feed; nullopt when unset.
  // The captured text is wiped, so a password read here has one copy: the
  // result.
  std::optional<std::string> Get(const std::string& key) const;
  base::Result<std::vector<UciSection>> Show(const std::string& package) const;
  // One change, each argument passed as it is: {"set", "dhcp.x.noresolv=1"}.
  base::Status Change(const std::vector<std::string>& args) const;

 private:
  std::string program_;
};

}  // namespace ketctl::service
