#include "internal/netcfg/fakerouter.h"

#include <cstdlib>
#include <sstream>


namespace ketctl::netcfg::testing {
namespace {

// A POSIX shell script run by absolute path: PATH holds only the stubs while
// they are in use. One log line per call, the program's name and then each
// argument after a unit separator (0x1f), so blanks inside an argument show.
// A rule is rules/N.argv (the same line), N.status, N.out and N.err.
constexpr const char* kStub = R"(#!/bin/sh
here=${0%/*}
us=$(printf '\037')
line=${0##*/}
for a in "$@"; do line="$line$us$a"; done
printf '%s\n' "$line" >> "$here/calls.log"
if [ "${0##*/}" = ipset ] && [ "$1" = -exist ] && [ "$2" = restore ]; then
  /bin/cat >> "$here/restore.log"
fi
case ${0##*/} in *tables-restore) /bin/cat >> "$here/restore.log" ;; esac
for r in "$here"/rules/*.argv; do
  [ -e "$r" ] || continue
  IFS= read -r want < "$r"
  if [ "$want" = "$line" ]; then
    read -r code < "${r%.argv}.status"
    if [ "$code" = hang ]; then
      printf '%s\n' "$$" >> "$here/hung.log"
      exec /bin/sleep 1000
    fi
    /bin/cat "${r%.argv}.out"
    /bin/cat "${r%.argv}.err" >&2
    exit "$code"
  fi
done
exit 0
)";

constexpr char kSep = '\x1f';

}  // namespace

FakeRouter::FakeRouter() {
  for (const char* name : {"ip", "ipset", "iptables", "ip6tables", "iptables-save", "ip6tables-save",
                           "iptables-restore", "ip6tables-restore", "sh"}) dir_.Write(name, kStub, 0755);
  if (const char* p = std::getenv("PATH")) {
    had_path_ = true;
    old_path_ = p;
  }
  ::setenv("PATH", dir_.path().c_str(), 1);
}

FakeRouter::~FakeRouter() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeRouter::Answer(const Argv& argv, int status, const std::string& out,
                        const std::string& err) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += kSep;
    line += a;
  }
  const std::string base = "rules/" + std::to_string(rules_++);
  dir_.Write(base + ".argv", line + "\n");
  dir_.Write(base + ".status", std::to_string(status) + "\n");
  dir_.Write(base + ".out", out);
  dir_.Write(base + ".err", err);
}

void FakeRouter::Hang(const Argv& argv) {
  Answer(argv, 0, "", "");
  dir_.Write("rules/" + std::to_string(rules_ - 1) + ".status", "hang\n");
}

std::vector<pid_t> FakeRouter::HungPids() const {
  std::vector<pid_t> pids;
  std::istringstream in(dir_.Read("hung.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

std::vector<Argv> FakeRouter::Calls() const {
  std::vector<Argv> calls;
  std::istringstream in(dir_.Read("calls.log"));
  for (std::string line; std::getline(in, line);) {
    Argv argv;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, kSep);) argv.push_back(f);
    // getline drops a final empty field: an empty last argument.
    if (!line.empty() && line.back() == kSep) argv.emplace_back();
    calls.push_back(std::move(argv));
  }
  return calls;
}

void FakeRouter::ClearCalls() const { dir_.Write("calls.log", ""); }

std::string FakeRouter::RestoreInput() const { return dir_.Read("restore.log"); }

}  // namespace ketctl::netcfg::testing
