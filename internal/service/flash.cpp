#include "internal/service/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/service/dir_file.h"
#include "internal/state/state.h"

namespace ketctl::service {
namespace {

void logLine(const FlashEnv& env, int priority, const std::string& line) {
  if (env.log) env.log(priority, line);
}

std::optional<std::uint64_t> statvfsFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string failedPath(const FlashEnv& env) { return env.run_dir + "/flash.failed"; }

// flash.failed: one line "<name> <fingerprint>" per copy that failed.
std::vector<std::string> failedLines(const FlashEnv& env) {
  std::vector<std::string> out;
  auto text = state::ReadRunFile(failedPath(env));
  if (!text) return out;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

void rememberFailure(const FlashEnv& env, const std::string& name, const std::string& print) {
  std::string text;
  for (const std::string& line : failedLines(env)) {
    if (!base::HasPrefix(line, name + " ")) text += line + "\n";
  }
  text += name + " " + print + "\n";
  (void)state::WriteStatusFile(failedPath(env), text);  // at worst the copy is tried again next start
}

// The flash directory, made 0700 when missing; a link or a directory of
// another user or writable by others is refused.
base::Result<base::UniqueFd> openFlashDir(const FlashEnv& env) {
  if (::mkdir(env.flash_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", env.flash_dir, errno));
  }
  auto fd = OpenDir(env.flash_dir);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", env.flash_dir, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(fmt::format("{}: owned by uid {}", env.flash_dir, st.st_uid));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0700) != 0) {
    return base::Fail(base::PathError("chmod", env.flash_dir, errno));
  }
  return fd;
}

}  // namespace

std::string Fingerprint(const std::string& content) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : content) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{} {:016x}", content.size(), h);
}

int SaveToFlash(const FlashEnv& env) {
  int written = 0;
  std::optional<base::UniqueFd> dir;
  const std::vector<std::string> failed = failedLines(env);
  for (const std::string& name : kFlashFiles) {
    auto content = state::ReadRunFile(env.run_dir + "/" + name);
    if (!content) continue;
    const std::string print = Fingerprint(*content);
    bool known_bad = false;
    for (const std::string& line : failed) known_bad = known_bad || line == name + " " + print;
    if (known_bad) continue;
    if (!dir) {
      auto opened = openFlashDir(env);
      if (!opened) {
        logLine(env, LOG_ERR, fmt::format("cannot save {} to {}: {}", name, env.flash_dir,
                                          opened.error().message()));
        rememberFailure(env, name, print);
        continue;
      }
      dir = std::move(*opened);
    }
    auto old = ReadInDir(dir->get(), name);
    if (old && *old == *content) {
      base::Wipe(*old);
      continue;
    }
    if (old) base::Wipe(*old);
    // The old copy's blocks come free only after the rename: the new one
    // needs its whole size besides them.
    const auto free = env.free_bytes ? env.free_bytes(env.flash_dir) : statvfsFree(env.flash_dir);
    const std::uint64_t need = content->size() + kFlashReserve;
    if (free && *free < need) {
      logLine(env, LOG_ERR, fmt::format("not saving {} to {}: {} bytes free, {} needed", name,
                                        env.flash_dir, *free, need));
      rememberFailure(env, name, print);
      base::Wipe(*content);
      continue;
    }
    if (auto ok = ReplaceInDir(dir->get(), env.flash_dir, name, *content, 0600); !ok) {
      logLine(env, LOG_ERR, fmt::format("cannot save {} to {}: {}", name, env.flash_dir, ok.error().message()));
      rememberFailure(env, name, print);
    } else {
      ++written;
    }
    base::Wipe(*content);
  }
  return written;
}

void RestoreFromFlash(const FlashEnv& env) {
  auto dir = OpenDir(env.flash_dir);
  if (!dir) return;
  for (const std::string& name : kFlashFiles) {
    const std::string path = env.run_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    auto content = ReadInDir(dir->get(), name);
    if (!content) continue;
    // The run directory is RAM: replaced whole, not flushed.
    if (auto ok = state::WriteStatusFile(path, *content); !ok) {
      logLine(env, LOG_ERR, fmt::format("cannot restore {} from {}: {}", name, env.flash_dir, ok.error().message()));
    }
    base::Wipe(*content);
  }
}

}  // namespace ketctl::service
