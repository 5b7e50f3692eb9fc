/*
 * Points dnsmasq at a local forwarder by putting a small configuration file into its conf-dirs and
 * restarting it, and undoes that later from a record on disk. ConfDirs turns the parsed dhcp
 * sections into paths; Switch vets these with OpenConfDir, saves the record, then writes through
 * the descriptors it kept open; Release reads the record back and removes what it lists. The
 * record is the only link between the two, so Release can run in another process. Both hold the
 * same lock from their first step to their return.
 */
#include "internal/service/dns_switch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netcfg/exec.h"
#include "internal/service/dir_file.h"
#include "internal/state/instance.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

namespace ketctl::service {
namespace {

// Compared as a whole line on reading, so a changed number here makes earlier records unreadable.
constexpr std::string_view kRecordHead = "ketctl-dns-switch 1";

std::string recordPath(const DnsEnv& env) { return env.run_dir + "/dns.switch"; }

void logLine(const DnsEnv& env, int priority, const std::string& line) {
  if (env.log) env.log(priority, line);
}

void restartDnsmasq(const DnsEnv& env) {
  if (env.restart_dnsmasq) {
    env.restart_dnsmasq();
    return;
  }
  if (::access(env.dnsmasq_init.c_str(), X_OK) != 0) return;
  (void)netcfg::Execute({env.dnsmasq_init, "restart"}, netcfg::Capture::kNone);  // best effort, as the init script's own restarts
}

// An exclusive flock on dns.lock, so that a switch, a release and dns-off
// by hand never interleave. Without it (an unsafe run directory) nothing
// goes ahead.
base::Result<base::UniqueFd> lockSwitch(const DnsEnv& env) {
  return LockRunFile(env.run_dir + "/dns.lock", LOCK_EX);
}

// "/tmp/d/ketctl.conf" gives "/tmp/d" and "/ketctl.conf" gives "/", not an empty string. The path
// must hold a slash.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The init script's default conf-dir for section cfg: per section since
// 24.10, whose script names it with this very text.
std::string defaultConfDir(const DnsEnv& env, const std::string& cfg) {
  const auto script = base::ReadFile(env.dnsmasq_init);
  // The search is for the unexpanded shell text, not for a value. With it, section x gets
  // /tmp/dnsmasq.x.d; without it, or with an unreadable script, all sections share one directory.
  if (script && script->find("/tmp/dnsmasq${cfg:+.$cfg}.d") != std::string::npos) {
    return "/tmp/dnsmasq." + cfg + ".d";
  }
  return "/tmp/dnsmasq.d";
}

// conf-dir= of the configuration the instance's last start generated.
std::string generatedConfDir(const DnsEnv& env, const std::string& cfg) {
  const auto text = base::ReadFile(env.dnsmasq_root + "/var/etc/dnsmasq.conf." + cfg);
  if (!text) return "";
  for (std::string_view line : base::Split(*text, "\n")) {
    // Skips the 9 characters of "conf-dir=". A tail such as ",*.conf" stays on; ConfDirs cuts it.
    if (base::HasPrefix(line, "conf-dir=")) return std::string(line.substr(9));
  }
  return "";
}

bool isOurDropIn(int dirfd) {
  const auto text = ReadInDir(dirfd, std::string(kDropInName));
  if (!text) return false;
  // Only the first line counts, so a drop-in edited below its header is still taken as ketctl's.
  return text->substr(0, text->find('\n')) == kDropInHeader;
}

}  // namespace

std::string DropInText() {
  // no-resolv keeps dnsmasq from also taking upstream servers from its resolv file.
  return fmt::format("{}\nserver={}\nno-resolv\n", kDropInHeader, kForwarder);
}

bool UsablePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20, refusing
    // UTF-8 names.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  // Whole components are compared: "/tmp/../etc" is refused, while "/tmp/a..b" passes, as do the
  // empty parts around doubled slashes.
  for (std::string_view part : base::Split(path, "/")) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::string FormatSwitchRecord(const SwitchRecord& record) {
  std::string out = fmt::format("{}\nowner {} {}\n", kRecordHead, record.owner, record.owner_start);
  for (const std::string& f : record.files) out += "file " + f + "\n";
  return out;
}

std::optional<SwitchRecord> ParseSwitchRecord(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(text, "\n");
  // The final line break leaves one empty piece at the end.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines[0] != kRecordHead) return std::nullopt;
  SwitchRecord r;
  const auto owner = base::Split(lines[1], " ");
  if (owner.size() != 3 || owner[0] != "owner") return std::nullopt;
  const auto pid = state::ParsePid(owner[1]);
  if (!pid) return std::nullopt;
  r.owner = *pid;
  // Kept as text and not checked, since Switch writes "-" when it has no stamp for the owner.
  r.owner_start = std::string(owner[2]);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!base::HasPrefix(lines[i], "file ")) return std::nullopt;
    const std::string_view path = lines[i].substr(5);
    // One bad path discards the whole record, not just its line.
    if (!UsablePath(path)) return std::nullopt;
    r.files.emplace_back(path);
  }
  return r;
}

std::vector<std::string> ConfDirs(const DnsEnv& env, const std::vector<UciSection>& dhcp) {
  std::vector<std::string> dirs;
  for (const UciSection& s : dhcp) {
    if (s.type != "dnsmasq" || UciTrue(s.First("disabled"))) continue;
    std::string dir = s.First("confdir");
    if (dir.empty()) dir = generatedConfDir(env, s.name);
    if (dir.empty()) dir = defaultConfDir(env, s.name);
    // "dir,*.conf": the directory and the extensions dnsmasq reads there.
    dir = dir.substr(0, dir.find(','));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Both forms are checked, because a root in front can hide a relative value: "* x" behind "/r"
    // becomes "/r* x", which looks absolute.
    const std::string path = env.dnsmasq_root + dir;
    if (!UsablePath(dir) || !UsablePath(path)) {
      logLine(env, LOG_ERR, fmt::format("dnsmasq conf-dir {} of {} skipped: not a plain absolute path",
                                        base::Quote(dir), s.name));
      continue;
    }
    bool seen = false;
    // Sections often share the default directory; the first one keeps its place in the order.
    for (const std::string& d : dirs) seen = seen || d == path;
    if (!seen) dirs.push_back(path);
  }
  return dirs;
}

std::optional<std::string> OpenConfDir(const std::string& dir, uid_t owner, base::UniqueFd* fd) {
  auto opened = OpenDir(dir);
  if (!opened) {
    switch (base::Errno(opened.error())) {
      case ENOENT: return "does not exist";
      case ELOOP: return "is a symbolic link";
      case ENOTDIR: return "is not a directory";
      default: return opened.error().message();
    }
  }
  // Asks the open descriptor, so the verdict holds for the very directory the caller will write
  // to.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return base::ErrnoText(errno);
  if (st.st_uid != owner) return fmt::format("owned by uid {}", st.st_uid);
  // The sticky bit earns no exception: 01777 is refused like 0777.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  *fd = std::move(*opened);
  return std::nullopt;
}

SwitchResult Switch(const DnsEnv& env, const std::vector<std::string>& dirs, pid_t owner) {
  auto lock = lockSwitch(env);
  if (!lock) {
    logLine(env, LOG_ERR, "dns switch: " + lock.error().message());
    return SwitchResult::kFailed;
  }
  if (dirs.empty()) return SwitchResult::kNoInstance;
  SwitchRecord record;
  record.owner = owner;
  const auto stamp = state::ProcessStamp(owner);
  record.owner_start = stamp ? std::string(base::Fields(*stamp).front()) : "-";
  std::vector<std::string> listed;
  // Without a readable earlier record the list stays empty, and a ketctl.conf already in place
  // then counts as foreign.
  if (auto old = state::ReadRunFile(recordPath(env))) {
    if (auto parsed = ParseSwitchRecord(*old)) listed = parsed->files;
  }
  // Which directories take a drop-in: checked now, written below through
  // the same descriptors.
  struct Target {
    // The drop-in's full path, while fd is the directory around it.
    std::string path;
    base::UniqueFd fd;
  };
  std::vector<Target> targets;
  for (const std::string& dir : dirs) {
    base::UniqueFd fd;
    if (auto refused = OpenConfDir(dir, env.dir_owner, &fd)) {
      logLine(env, LOG_ERR, fmt::format("dnsmasq conf-dir {} skipped: {}", dir, *refused));
      continue;
    }
    const std::string file = dir + "/" + std::string(kDropInName);
    struct stat st {};
    // Not following links makes even a dangling one count as an existing entry.
    if (::fstatat(fd.get(), std::string(kDropInName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      bool recorded = false;
      for (const std::string& f : listed) recorded = recorded || f == file;
      // Neither proof is enough alone: a listed file may have been replaced, and an unlisted one
      // may carry the same header.
      if (!recorded || !isOurDropIn(fd.get())) {
        logLine(env, LOG_NOTICE,
                fmt::format("dnsmasq conf-dir {} skipped: its {} is not ketctl's", dir, kDropInName));
        continue;
      }
    }
    targets.push_back({file, std::move(fd)});
  }
  if (targets.empty()) return SwitchResult::kNothingWritten;
  // An earlier record's drop-ins stay listed until they are released.
  record.files = listed;
  // With a's drop-in listed before and b switched now, the record lists both, a first.
  for (const Target& t : targets) {
    bool seen = false;
    for (const std::string& f : record.files) seen = seen || f == t.path;
    if (!seen) record.files.push_back(t.path);
  }
  if (auto ok = state::WriteStatusFile(recordPath(env), FormatSwitchRecord(record)); !ok) {
    logLine(env, LOG_ERR, "dns switch: " + ok.error().message());
    return SwitchResult::kFailed;
  }
  bool written = false;
  // A failure in one directory does not stop the others. Its path stays in the record, which does
  // no harm: Release passes over a file that is not there.
  for (const Target& t : targets) {
    if (auto ok = ReplaceInDir(t.fd.get(), dirOf(t.path), std::string(kDropInName), DropInText(), 0644);
        !ok) {
      logLine(env, LOG_ERR, "dns switch: " + ok.error().message());
      continue;
    }
    written = true;
  }
  if (!written) return SwitchResult::kNothingWritten;
  restartDnsmasq(env);
  logLine(env, LOG_NOTICE, fmt::format("dnsmasq now forwards to {} (instance {})", kForwarder, owner));
  return SwitchResult::kSwitched;
}

base::Status Release(const DnsEnv& env) {
  auto lock = lockSwitch(env);
  if (!lock) return base::Fail(lock.error());
  const std::string path = recordPath(env);
  auto text = state::ReadRunFile(path);
  if (!text) {
    // No record means no switch to undo, which is success.
    if (base::Errno(text.error()) == ENOENT) return {};
    return base::Fail(text.error());
  }
  const auto record = ParseSwitchRecord(*text);
  if (!record) logLine(env, LOG_ERR, fmt::format("{}: not a switch record; nothing removed", path));
  bool removed = false;
  for (const std::string& file : record ? record->files : std::vector<std::string>{}) {
    const std::string dir = dirOf(file);
    // For "/tmp/d/ketctl.conf" the directory has 6 characters and 7 are skipped; for "/" the one
    // character is already the slash.
    const std::string name = file.substr(dir.size() == 1 ? 1 : dir.size() + 1);
    if (name != kDropInName) continue;
    base::UniqueFd fd;
    if (auto refused = OpenConfDir(dir, env.dir_owner, &fd)) {
      // Must match OpenConfDir's text for ENOENT word for word. A directory that is gone took its
      // drop-in along, so no line is logged.
      if (*refused != "does not exist") {
        logLine(env, LOG_ERR, fmt::format("{} left alone: its directory {}", file, *refused));
      }
      continue;
    }
    if (!isOurDropIn(fd.get())) continue;
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0) removed = true;
  }
  ::unlink(path.c_str());
  // One restart serves all removed files, and none is spent when nothing changed.
  if (removed) {
    restartDnsmasq(env);
    logLine(env, LOG_NOTICE, "dnsmasq back to its own servers");
  }
  return {};
}

}  // namespace ketctl::service
