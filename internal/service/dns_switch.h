// The DNS switch: while the tunnel's forwarder answers, each dnsmasq
// instance reads a drop-in ketctl.conf from its conf-dir that sends every
// query to 127.0.0.1#15353 (the instance's own `list server` entries stay
// beside it). The drop-ins live in RAM and /etc/config/dhcp is never
// written, so a reboot comes back with dnsmasq's own settings.
//
// Root writes here into directories other users may know of, so every step
// is checked: a conf-dir is used only when it exists, is a directory and
// not a link, belongs to root and is writable by no one else; a drop-in is
// written through an exclusive temporary file opened in that directory
// (never through a link) and renamed into place; a file is removed only
// when the switch record lists it and it starts with the drop-in's header
// line, checked through the directory's descriptor. An administrator's own
// ketctl.conf is never touched: that directory is skipped.
//
// The record, dns.switch in the run directory, is written before the first
// drop-in, so whatever ends a process midway leaves nothing that the next
// release does not find:
//     ketctl-dns-switch 1
//     owner <pid> <start time, field 22 of /proc/pid/stat>
//     file <absolute path of a drop-in>            (one line each)
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/service/uci.h"

namespace ketctl::service {

inline constexpr std::string_view kForwarder = "127.0.0.1#15353";
inline constexpr std::string_view kDropInName = "ketctl.conf";
inline constexpr std::string_view kDropInHeader =
    "# ketctl-service: DNS through ketctl while its tunnel runs (RAM only).";
// The drop-in's whole text.
std::string DropInText();

struct SwitchRecord {
  pid_t owner = 0;
  std::string owner_start;  // start time of owner
  std::vector<std::string> files;
};
std::string FormatSwitchRecord(const SwitchRecord& record);
// nullopt when the text is not a record of this form (a path that is not
// absolute or holds a control character makes it unreadable too).
std::optional<SwitchRecord> ParseSwitchRecord(std::string_view text);

// A path that may be used at all: absolute, no control character (a line
// break among them), no "." or ".." component, not empty.
bool UsablePath(std::string_view path);

struct DnsEnv {
  std::string run_dir;
  // dnsmasq's init script: restarted after a change, and read to tell the
  // conf-dir it gives an instance without one (per section since 24.10).
  std::string dnsmasq_init = "/etc/init.d/dnsmasq";
  // Put in front of every conf-dir (tests move dnsmasq's /tmp and /var/etc).
  std::string dnsmasq_root;
  // Who must own a conf-dir: root, except in tests without root.
  uid_t dir_owner = 0;
  std::function<void(int priority, const std::string& line)> log;
  // Restarts dnsmasq; by default runs `<dnsmasq_init> restart`.
  std::function<void()> restart_dnsmasq;
};

// The conf-dirs of the dnsmasq sections that start an instance, in the
// order of /etc/config/dhcp, each once: option confdir (without its
// ",*.conf" tail), else conf-dir= of the configuration that instance's last
// start generated (/var/etc/dnsmasq.conf.<section>), else the init script's
// default. A value that is no usable path is left out with a log line.
std::vector<std::string> ConfDirs(const DnsEnv& env, const std::vector<UciSection>& dhcp);

// Why dir cannot take a drop-in (not there, a link, not a directory, owned
// by another user, writable by group or others), or nothing when it can.
// On success *fd is the directory, opened without following a link.
std::optional<std::string> OpenConfDir(const std::string& dir, uid_t owner, base::UniqueFd* fd);

enum class SwitchResult { kSwitched, kNoInstance, kNothingWritten, kFailed };

// Records the switch for owner in the run directory, then writes a
// drop-in into each of dirs that is safe and holds no foreign ketctl.conf,
// and restarts dnsmasq. Holds the run directory's dns.lock throughout.
SwitchResult Switch(const DnsEnv& env, const std::vector<std::string>& dirs, pid_t owner);

// Takes the switch back: removes each file the record lists that is still
// the drop-in ketctl wrote, restarts dnsmasq when one was removed, and
// removes the record. Holds dns.lock. Fails, changing nothing, when the run
// directory is unsafe.
base::Status Release(const DnsEnv& env);

}  // namespace ketctl::service
