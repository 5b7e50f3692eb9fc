/*
 * Swaps, reads and locks small files so that a reader of a name finds either the old content or
 * the new one, whole. A caller opens a directory once with OpenDir and passes its raw descriptor
 * to ReplaceInDir and ReadInDir, which borrow it and leave it open. LockRunFile works from a path
 * instead and returns a descriptor that the caller must keep for as long as it needs the lock.
 */
#include "internal/service/dir_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/state/state.h"

namespace ketctl::service {

base::Result<base::UniqueFd> OpenDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  return base::UniqueFd(fd);
}

base::Status ReplaceInDir(int dirfd, const std::string& dir, const std::string& name,
                          std::string_view content, mode_t mode) {
  const std::string tmp = "." + name + ".tmp";
  const std::string tmp_path = dir + "/" + tmp;
  // Only a process of ours or of root could have left it in a directory
  // that passed the checks; unlinkat removes the name, never what a link
  // names.
  ::unlinkat(dirfd, tmp.c_str(), 0);
  int raw;
  do {
    raw = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::PathError("open", tmp_path, errno));
  base::UniqueFd file(raw);
  // Takes errno by value, before unlinkat can overwrite it, and removes the temporary file of the
  // failed step.
  const auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::Fail(base::PathError(op, tmp_path, err));
  };
  // The umask trims the mode given to openat: 0644 under umask 077 would come out as 0600.
  if (::fchmod(file.get(), mode) != 0) return fail("chmod", errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave name with a torn file.
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail("rename", errno);
  // EINVAL comes from file systems that cannot sync a directory, and is let pass.
  if (::fsync(dirfd) != 0 && errno != EINVAL) {
    return base::Fail(base::PathError("sync", dir, errno));
  }
  return {};
}

std::optional<std::string> ReadInDir(int dirfd, const std::string& name) {
  int raw;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test then
    // turns it away.
    raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  base::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<base::UniqueFd> LockRunFile(const std::string& path, int how) {
  if (auto ok = state::PrepareRunDir(); !ok) return base::Fail(ok.error());
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::PathError("open", path, errno));
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (auto ok = state::CheckRunFile(path, st); !ok) return base::Fail(ok.error());
  // A signal can end the wait early, so EINTR asks again.
  while (::flock(fd.get(), how) != 0) {
    if (errno != EINTR) return base::Fail(base::PathError("lock", path, errno));
  }
  return fd;
}

}  // namespace ketctl::service
