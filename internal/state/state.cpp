#include "internal/base/fd.h"
#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "internal/jsonio/jsonio.h"

namespace ketctl::state {

namespace {

constexpr std::string_view kDefaultRunDir = "/var/run/ketctl";

// The one lock of the store's file operations in this process.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// The cached login token: one record, replaced by every save.
struct tokenCache {
  std::string Server;
  std::string Username;
  std::string Token;
};

constexpr jsonio::Field<Session> kSessionFields[] = {
    {"server", &Session::Server},
    {"api_host", &Session::APIHost},
    {"username", &Session::Username},
    {"token", &Session::Token},
    {"wg_uapi", &Session::WgUAPI},
    {"address", &Session::Address},
    {"doh_url", &Session::DoHURL},
    {"doh_host_ips", &Session::DoHHostIPs},
    {"routes", &Session::Routes},
    {"wan_gateway", &Session::WANGateway},
    {"wan_dev", &Session::WANDev},
    {"mtu", &Session::MTU},
};

constexpr jsonio::Field<tokenCache> kTokenFields[] = {
    {"server", &tokenCache::Server},
    {"username", &tokenCache::Username},
    {"token", &tokenCache::Token},
};

using Fd = base::UniqueFd;

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates path and every missing parent with mode perm (reduced by the
// mask); an existing directory is accepted as it is.
base::Status MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing slashes
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  if (j > 1) {
    if (auto st_parent = MkdirAll(path.substr(0, j - 1), perm); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // "a/." and the like exist once the parent does.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, err));
  }
  return {};
}

// The directory part of path ("." for a bare name).
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A directory whose files hold secrets and decide which process gets
// signalled: only root or the user running us may own it, and nobody else
// may write to it. A missing directory is no danger (nothing is read from
// it, and the saves make it private).
base::Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::FromErrno(
        "unsafe run directory " + dir + ": owned by uid " + std::to_string(st.st_uid), EPERM));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Error::FromErrno(
        "unsafe run directory " + dir + ": writable by group or others", EPERM));
  }
  return {};
}

// A file of the run directory may be neither a symbolic link nor a second
// name of some other file.
base::Status CheckFileStat(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::Error::FromErrno("unsafe file " + path + ": symbolic link", ELOOP));
  }
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    return base::Fail(base::Error::FromErrno(
        "unsafe file " + path + ": " + std::to_string(st.st_nlink) + " hard links", EMLINK));
  }
  return {};
}

// The same for a name that may not exist yet.
base::Status CheckName(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return CheckFileStat(path, st);
}

// Flushes a directory's entries, so that a rename or a new file survives a
// power cut.
base::Status SyncDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  Fd d(fd);
  if (::fsync(d.get()) != 0 && errno != EINVAL) {
    return base::Fail(base::PathError("sync", dir, errno));
  }
  return {};
}

// Replaces path whole with content: a fresh 0600 temporary file beside it,
// renamed over it. The temporary file is always created anew (O_EXCL,
// O_NOFOLLOW), so neither a leftover file with a wider mode nor a planted
// symbolic link can receive a secret. Without durable, nothing is flushed:
// for files that live in RAM and are rewritten often.
// Writes a file's content to the descriptor of its temporary file.
using ContentWriter = std::function<base::Status(int fd, const std::string& tmp)>;

base::Status ReplaceFile(const std::string& path, const ContentWriter& write, bool durable = true) {
  const std::string tmp = path + ".tmp";
  if (auto st = CheckName(path); !st) return st;
  if (auto st = CheckName(tmp); !st) return st;
  ::unlink(tmp.c_str());
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  Fd file(fd);
  if (auto st = write(file.get(), tmp); !st) return st;
  // On flash, a rename may reach the disk before the data it names: the
  // data first, then the directory entry.
  if (durable && ::fsync(file.get()) != 0) {
    return base::Fail(base::PathError("sync", tmp, errno));
  }
  if (const int err = file.Close(); err != 0) {
    return base::Fail(base::PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return base::Fail(
        base::Error::FromErrno("rename " + tmp + " " + path + ": " + base::ErrnoText(err), err));
  }
  if (!durable) return {};
  return SyncDir(DirOf(path));
}

base::Status ReplaceFile(const std::string& path, std::string_view content, bool durable = true) {
  return ReplaceFile(
      path, [&](int fd, const std::string& tmp) { return WriteAll(fd, content, tmp); }, durable);
}

}  // namespace

base::Status PrepareRunDir() {
  if (auto st = MkdirAll(runDir(), 0700); !st) return st;
  return CheckDir(runDir());
}

base::Status CheckRunFile(const std::string& path, const struct stat& st) {
  if (auto ok = CheckDir(DirOf(path)); !ok) return ok;
  return CheckFileStat(path, st);
}

namespace {

base::Status Save(const std::string& path, std::string_view content) {
  if (auto st = PrepareRunDir(); !st) return st;
  return ReplaceFile(path, content);
}

base::Status Save(const std::string& path, const ContentWriter& write) {
  if (auto st = PrepareRunDir(); !st) return st;
  return ReplaceFile(path, write);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return CleanPath(joined);
}

std::string runDir() {
  const char* v = std::getenv("KETCTL_RUN_DIR");
  if (v == nullptr || *v == '\0') return std::string(kDefaultRunDir);
  return v;
}

std::string sessionPath() { return JoinPath(runDir(), "session.json"); }
std::string tokenPath() { return JoinPath(runDir(), "token.json"); }
std::string PidPath() { return JoinPath(runDir(), "daemon.pid"); }
std::string ReadyPath() { return JoinPath(runDir(), "dns.ready"); }
std::string StatusPath() { return JoinPath(runDir(), "status.json"); }

std::string MarshalSession(const Session& session) {
  return jsonio::Indented(session, kSessionFields);
}

base::Result<Session> ParseSession(std::string_view text) {
  return jsonio::Read<Session>(text, kSessionFields);
}

base::Result<Session> ParseSessionFrom(const jsonio::Source& source, std::size_t size) {
  return jsonio::ReadFrom<Session>(source, size, kSessionFields);
}

base::Status SaveToken(std::string_view server, std::string_view username,
                       std::string_view token) {
  std::lock_guard lock(StoreMutex());
  const tokenCache rec{std::string(server), std::string(username), std::string(token)};
  return Save(tokenPath(), jsonio::Indented(rec, kTokenFields));
}

std::optional<std::string> LoadToken(std::string_view server, std::string_view username) {
  std::lock_guard lock(StoreMutex());
  auto text = ReadRunFile(tokenPath());
  if (!text) return std::nullopt;
  auto rec = jsonio::Read<tokenCache>(*text, kTokenFields);
  if (!rec) return std::nullopt;
  if (rec->Server != server || rec->Username != username || rec->Token.empty()) {
    return std::nullopt;
  }
  return std::move(rec->Token);
}

base::Status SaveSession(const Session& session) {
  std::lock_guard lock(StoreMutex());
  // Written as it is made: a long route list is never held twice, once as
  // the list and once as its text (the run directory is RAM on a router).
  return Save(sessionPath(), [&](int fd, const std::string& tmp) {
    return jsonio::IndentedTo(session, kSessionFields,
                              [&](std::string_view piece) { return WriteAll(fd, piece, tmp); });
  });
}

namespace {

// A file of the run directory opened for reading, with the checks of
// ReadRunFile made; size is what fstat said.
struct RunFile {
  Fd fd;
  std::size_t size = 0;
};

base::Result<RunFile> OpenRunFile(const std::string& path) {
  if (auto st = CheckDir(DirOf(path)); !st) return base::Fail(st.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      if (auto st = CheckName(path); !st) return base::Fail(st.error());
    }
    return base::Fail(base::PathError("open", path, err));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (auto ok = CheckFileStat(path, st); !ok) return base::Fail(ok.error());
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return base::Fail(base::Error::FromErrno("open " + path + ": not a regular file", EINVAL));
  }
  return RunFile{std::move(file), static_cast<std::size_t>(std::max<off_t>(st.st_size, 0))};
}

}  // namespace

base::Result<Session> LoadSession() {
  std::lock_guard lock(StoreMutex());
  // Read as it is parsed, never whole: a long route list then costs only
  // its packed form.
  const std::string path = sessionPath();
  auto file = OpenRunFile(path);
  if (!file) return base::Fail(file.error());
  const int fd = file->fd.get();
  const jsonio::Source source = [&](std::size_t offset, char* buf,
                                    std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Fail(base::PathError("read", path, errno));
    }
  };
  return ParseSessionFrom(source, file->size);
}

void ClearSession() {
  std::lock_guard lock(StoreMutex());
  const std::string path = sessionPath();
  // Like a plain remove: a file, or failing that an empty directory.
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

base::Status WritePidFile(const std::string& path, std::string_view content) {
  if (auto st = CheckDir(DirOf(path)); !st) return st;
  if (auto st = CheckName(path); !st) return st;
  // O_NONBLOCK keeps a planted FIFO from blocking the open; O_NOCTTY keeps a
  // planted terminal from becoming ours.
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::FromErrno("open " + path + ": not a regular file", EINVAL));
  }
  if (auto ok = CheckFileStat(path, st); !ok) return ok;
  if (::ftruncate(file.get(), 0) != 0) {
    return base::Fail(base::PathError("truncate", path, errno));
  }
  if (auto w = WriteAll(file.get(), content, path); !w) return w;
  if (::fsync(file.get()) != 0) return base::Fail(base::PathError("sync", path, errno));
  if (const int err = file.Close(); err != 0) {
    return base::Fail(base::PathError("close", path, err));
  }
  return SyncDir(DirOf(path));
}

base::Status WriteStatusFile(const std::string& path, std::string_view content) {
  if (auto st = CheckDir(DirOf(path)); !st) return st;
  return ReplaceFile(path, content, /*durable=*/false);
}

void RemoveStatusFile() {
  const std::string path = StatusPath();
  ::unlink(path.c_str());
  ::unlink((path + ".tmp").c_str());
}

base::Result<std::string> ReadRunFile(const std::string& path) {
  auto opened = OpenRunFile(path);
  if (!opened) return base::Fail(opened.error());
  Fd& file = opened->fd;
  // The file may hold the token or the tunnel's private key. It is read
  // into one buffer of its size, so that no shorter copy is left in freed
  // memory; a file that grows meanwhile moves to a larger buffer by hand,
  // the old one wiped.
  std::string out;
  out.reserve(opened->size + 1);
  for (;;) {
    if (out.size() == out.capacity()) {
      std::string larger;
      larger.reserve(out.capacity() * 2);
      larger.append(out);
      explicit_bzero(out.data(), out.size());
      out.swap(larger);
    }
    const std::size_t have = out.size();
    out.resize(out.capacity());
    const ssize_t n = ::read(file.get(), out.data() + have, out.size() - have);
    const int err = errno;
    out.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      explicit_bzero(out.data(), out.size());
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) return out;
  }
}

}  // namespace ketctl::state
