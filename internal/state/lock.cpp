/*
 * Takes a non-waiting flock on daemon.lock and writes the holder's identity into the locked file.
 * Acquire checks the directory and the file before locking, and writes only once the lock is its
 * own; the InstanceLock it returns owns the descriptor. LockNames takes no lock: it compares the
 * file's fields with the stamp the pid has now. Writer and reader both rely on ProcessStamp, so
 * its two-field form must stay in step with the three fields LockNames expects.
 */
#include "internal/state/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/state/state.h"

namespace ketctl::state {
namespace {

// Start times count from boot, so a pid and its ticks could recur after a reboot; the boot id
// tells the two apart.
std::optional<std::string> BootId() {
  auto id = base::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id) return std::nullopt;
  return std::string(base::TrimSpace(*id));
}

// The holder's line: "<pid> <start time> <boot id>\n".
base::Status WriteHolder(int fd) {
  const auto stamp = ProcessStamp(::getpid());
  // Without a stamp the line holds the pid alone: Acquire can still report it, but LockNames,
  // which wants three fields, matches nobody.
  const std::string line = fmt::format("{} {}\n", ::getpid(), stamp ? *stamp : "");
  // An earlier holder's line may be longer, and its tail would otherwise remain behind the new
  // one.
  if (::ftruncate(fd, 0) != 0) return base::Fail(base::PathError("truncate", LockPath(), errno));
  std::string_view rest = line;
  off_t off = 0;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", LockPath(), errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    off += n;
  }
  return {};
}

// The fields of the lock file: pid, start time, boot id.
std::vector<std::string> HolderFields() {
  // A failed read looks the same as an empty file, so callers check the size before they index.
  auto text = ReadRunFile(LockPath());
  if (!text) return {};
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(*text)) out.emplace_back(f);
  return out;
}

}  // namespace

std::string LockPath() { return JoinPath(runDir(), "daemon.lock"); }

std::optional<std::string> ProcessStamp(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields that
  // follow start after its last ')'. Field 22 is the start time.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // The first field after the ')' is field 3, so field n sits at index n - 3 and field 22 at index
  // 19.
  constexpr std::size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime) return std::nullopt;
  const auto boot = BootId();
  // The "-" keeps the stamp at two fields when the boot id cannot be read.
  return fmt::format("{} {}", fields[kStartTime], boot ? *boot : "-");
}

base::Result<InstanceLock> InstanceLock::Acquire() {
  const std::string path = LockPath();
  auto dir = OpenRunDirOf(path, /*create=*/true);
  if (!dir) return base::Fail(dir.error());
  const std::string name = path.substr(path.rfind('/') + 1);
  int raw;
  do {
    // There is no O_TRUNC, because the file may still carry a running holder's line. O_CLOEXEC
    // matters for the lock too: a program started from here would otherwise inherit the descriptor
    // and could keep the lock after this process ends.
    raw = ::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Saved before fstatat can overwrite errno. ELOOP is what O_NOFOLLOW gives for a link, and the
    // second look only turns it into the clearer "symbolic link" error.
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto ok = CheckRunFile(path, st); !ok) return base::Fail(ok.error());
    }
    return base::Fail(base::PathError("open", path, err));
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::FromErrno("open " + path + ": not a regular file", EINVAL));
  }
  if (auto ok = CheckRunFile(path, st); !ok) return base::Fail(ok.error());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::PathError("lock", path, errno));
    // The holder may be between its truncate and its write, so the fields can be empty and the
    // message then goes without a pid.
    const auto holder = HolderFields();
    if (!holder.empty()) {
      return base::Fail(fmt::format("ketctl is already running (pid {})", holder[0]));
    }
    return base::Fail("ketctl is already running");
  }
  if (auto st2 = WriteHolder(fd.get()); !st2) return base::Fail(st2.error());
  return InstanceLock(std::move(fd));
}

bool LockNames(pid_t pid) {
  const auto holder = HolderFields();
  if (holder.size() != 3 || holder[0] != std::to_string(pid)) return false;
  const auto stamp = ProcessStamp(pid);
  return stamp && *stamp == holder[1] + " " + holder[2];
}

}  // namespace ketctl::state
