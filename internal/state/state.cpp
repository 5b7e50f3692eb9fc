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
#include <vector>

#include "internal/base/text.h"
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
  ~tokenCache() { base::Wipe(Token); }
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

// The directory part of path ("." for a bare name), and the last part.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// A directory whose files hold secrets and decide which process gets
// signalled: only root or the user running us may own it, and nobody else
// may write to it.
base::Status CheckDirStat(const std::string& dir, const struct stat& st) {
  if (!OwnedByUs(st)) {
    return base::Fail(base::Error::FromErrno(
        "unsafe run directory " + dir + ": owned by uid " + std::to_string(st.st_uid), EPERM));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Error::FromErrno(
        "unsafe run directory " + dir + ": writable by group or others", EPERM));
  }
  return {};
}

// A directory above it, or a link on the way: whoever owns or may write
// it could swap what follows for something of theirs. A sticky directory
// that others may write (/tmp) is safe above entries of root's or ours,
// which nobody else may rename or remove there; each entry is checked in
// its turn.
base::Status CheckAbove(const std::string& dir, const std::string& what, const struct stat& st) {
  const auto unsafe = [&](const std::string& why) {
    return base::Fail(base::Error::FromErrno("unsafe run directory " + dir + ": " + what + " " + why, EPERM));
  };
  if (!OwnedByUs(st)) return unsafe("is owned by uid " + std::to_string(st.st_uid));
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return unsafe("is writable by group or others");
  }
  return {};
}

int OpenDirAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Links followed on one walk, as the kernel allows.
constexpr int kMaxLinks = 40;

// Opens dir one component at a time from "/" (or the working directory
// for a relative path), each with openat and O_NOFOLLOW, so that what is
// checked is what is used and no component can be swapped for a link
// between the two. Every directory on the way must be root's or ours and
// closed to others (sticky ones excepted); a link is followed only when it
// is root's or ours, in such a directory, so /var/run -> /run passes and a
// link someone else planted does not. dir itself passes CheckDirStat.
// With create, missing components are made (0700). file names the file
// the caller wants, for the errors of a path that is not there:
// "open <file>: no such file or directory".
base::Result<Fd> OpenDir(const std::string& dir, bool create, const std::string& file) {
  std::vector<std::string> rest;  // components still to walk, last first
  const auto push_path = [&rest](std::string_view p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < p.size()) {
      const std::size_t j = std::min(p.find('/', i), p.size());
      if (j > i && p.substr(i, j - i) != ".") parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(std::move(*it));
  };
  const auto open_start = [](bool rooted) { return Fd(OpenDirAt(AT_FDCWD, rooted ? "/" : ".")); };
  Fd cur = open_start(!dir.empty() && dir[0] == '/');
  std::string shown = !dir.empty() && dir[0] == '/' ? "/" : ".";
  if (!cur.ok()) return base::Fail(base::PathError("open", shown, errno));
  push_path(dir);
  struct stat cur_st {};
  if (::fstat(cur.get(), &cur_st) != 0) return base::Fail(base::PathError("stat", shown, errno));
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (auto ok = CheckAbove(dir, shown, cur_st); !ok) return base::Fail(ok.error());
    const std::string next = shown == "." ? name : JoinPath(shown, name);
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return base::Fail(base::PathError("open", file, err));
      if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::PathError("mkdir", next, errno));
      }
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::PathError("mkdir", next, errno));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (auto ok = CheckAbove(dir, "link " + next, st); !ok) return base::Fail(ok.error());
      if (++links > kMaxLinks) return base::Fail(base::PathError("open", file, ELOOP));
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::PathError("readlink", next, errno));
      if (static_cast<std::size_t>(n) >= target.size()) return base::Fail(base::PathError("readlink", next, ENAMETOOLONG));
      target.resize(static_cast<std::size_t>(n));
      push_path(target);
      if (!target.empty() && target[0] == '/') {
        cur = open_start(true);
        shown = "/";
        if (!cur.ok() || ::fstat(cur.get(), &cur_st) != 0) return base::Fail(base::PathError("open", "/", errno));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::PathError(create ? "mkdir" : "open", create ? next : file, ENOTDIR));
    }
    Fd fd(OpenDirAt(cur.get(), name.c_str()));
    // Swapped between the look and the open: refused, never followed.
    if (!fd.ok()) return base::Fail(base::PathError("open", file, errno));
    if (::fstat(fd.get(), &cur_st) != 0) return base::Fail(base::PathError("stat", next, errno));
    cur = std::move(fd);
    shown = next;
  }
  if (auto ok = CheckDirStat(dir, cur_st); !ok) return base::Fail(ok.error());
  return cur;
}

// The directory of a run file, opened as OpenDir does, and the file's name
// in it.
struct RunFile {
  Fd dir;
  std::string name;
};

base::Result<RunFile> OpenRunFile(const std::string& path, bool create = false) {
  auto dir = OpenDir(DirOf(path), create, path);
  if (!dir) return base::Fail(dir.error());
  return RunFile{std::move(*dir), BaseOf(path)};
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
base::Status CheckName(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return CheckFileStat(path, st);
}

// Flushes a directory's entries, so that a rename or a new file survives a
// power cut.
base::Status SyncDir(int dir, const std::string& path) {
  if (::fsync(dir) != 0 && errno != EINVAL) return base::Fail(base::PathError("sync", DirOf(path), errno));
  return {};
}

// Replaces path whole with content: a fresh 0600 temporary file beside it,
// renamed over it. The temporary file is always created anew (O_EXCL,
// O_NOFOLLOW), so neither a leftover file with a wider mode nor a planted
// symbolic link can receive a secret. Without durable, nothing is flushed:
// for files that live in RAM and are rewritten often.
// Writes a file's content to the descriptor of its temporary file.
using ContentWriter = std::function<base::Status(int fd, const std::string& tmp)>;

base::Status ReplaceFile(const RunFile& at, const std::string& path, const ContentWriter& write,
                         bool durable = true) {
  const std::string tmp = path + ".tmp";
  const std::string tmp_name = at.name + ".tmp";
  const int dir = at.dir.get();
  if (auto st = CheckName(dir, at.name, path); !st) return st;
  if (auto st = CheckName(dir, tmp_name, tmp); !st) return st;
  ::unlinkat(dir, tmp_name.c_str(), 0);
  int fd;
  do {
    fd = ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  if (::renameat(dir, tmp_name.c_str(), dir, at.name.c_str()) != 0) {
    const int err = errno;
    return base::Fail(
        base::Error::FromErrno("rename " + tmp + " " + path + ": " + base::ErrnoText(err), err));
  }
  if (!durable) return {};
  return SyncDir(dir, path);
}

base::Status ReplaceFile(const RunFile& at, const std::string& path, std::string_view content,
                         bool durable = true) {
  return ReplaceFile(
      at, path, [&](int fd, const std::string& tmp) { return WriteAll(fd, content, tmp); },
      durable);
}

}  // namespace

base::Status PrepareRunDir() {
  auto dir = OpenDir(CleanPath(runDir()), true, runDir());
  if (!dir) return base::Fail(dir.error());
  return {};
}

base::Result<base::UniqueFd> OpenRunDirOf(const std::string& path, bool create) {
  return OpenDir(DirOf(path), create, path);
}

base::Status CheckRunFile(const std::string& path, const struct stat& st) { return CheckFileStat(path, st); }

void RemoveRunFile(const std::string& path) {
  auto at = OpenRunFile(path);
  if (!at) return;
  // Like a plain remove: a file, or failing that an empty directory.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) ::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
}

namespace {

base::Status Save(const std::string& path, std::string_view content) {
  auto at = OpenRunFile(path, /*create=*/true);
  if (!at) return base::Fail(at.error());
  return ReplaceFile(*at, path, content);
}

base::Status Save(const std::string& path, const ContentWriter& write) {
  auto at = OpenRunFile(path, /*create=*/true);
  if (!at) return base::Fail(at.error());
  return ReplaceFile(*at, path, write);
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

Session::~Session() {
  base::Wipe(Token);
  base::Wipe(WgUAPI);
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
  tokenCache rec;
  rec.Server = server;
  rec.Username = username;
  rec.Token = token;
  std::string text = jsonio::Indented(rec, kTokenFields);
  auto saved = Save(tokenPath(), text);
  base::Wipe(text);
  return saved;
}

std::optional<std::string> LoadToken(std::string_view server, std::string_view username) {
  std::lock_guard lock(StoreMutex());
  auto text = ReadRunFile(tokenPath());
  if (!text) return std::nullopt;
  auto rec = jsonio::Read<tokenCache>(*text, kTokenFields);
  base::Wipe(*text);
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

// A file of the run directory opened for reading through its directory's
// descriptor, with the checks of ReadRunFile made; size is what fstat said.
struct OpenedRunFile {
  Fd fd;
  std::size_t size = 0;
};

base::Result<OpenedRunFile> OpenRunFileToRead(const std::string& path) {
  auto at = OpenRunFile(path);
  if (!at) return base::Fail(at.error());
  int fd;
  do {
    fd = ::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      if (auto st = CheckName(at->dir.get(), at->name, path); !st) return base::Fail(st.error());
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
  return OpenedRunFile{std::move(file), static_cast<std::size_t>(std::max<off_t>(st.st_size, 0))};
}

}  // namespace

base::Result<Session> LoadSession() { return LoadSessionFrom(sessionPath()); }

base::Result<Session> LoadSessionFrom(const std::string& path) {
  std::lock_guard lock(StoreMutex());
  // Read as it is parsed, never whole: a long route list then costs only
  // its packed form.
  auto file = OpenRunFileToRead(path);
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
  RemoveRunFile(sessionPath());
}

base::Status WritePidFile(const std::string& path, std::string_view content) {
  auto at = OpenRunFile(path);
  if (!at) return base::Fail(at.error());
  if (auto st = CheckName(at->dir.get(), at->name, path); !st) return st;
  // O_NONBLOCK keeps a planted FIFO from blocking the open; O_NOCTTY keeps a
  // planted terminal from becoming ours.
  int fd;
  do {
    fd = ::openat(at->dir.get(), at->name.c_str(),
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
  return SyncDir(at->dir.get(), path);
}

base::Status WriteStatusFile(const std::string& path, std::string_view content) {
  auto at = OpenRunFile(path);
  if (!at) return base::Fail(at.error());
  return ReplaceFile(*at, path, content, /*durable=*/false);
}

void RemoveStatusFile() {
  auto at = OpenRunFile(StatusPath());
  if (!at) return;
  ::unlinkat(at->dir.get(), at->name.c_str(), 0);
  ::unlinkat(at->dir.get(), (at->name + ".tmp").c_str(), 0);
}

base::Result<std::string> ReadRunFile(const std::string& path) {
  auto opened = OpenRunFileToRead(path);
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
