// The session store: the run directory and its files. session.json and
// token.json are replaced whole (fresh 0600 temporary file, flushed, renamed,
// directory flushed) under one process-wide mutex; daemon.pid only has its
// path named here, plus a writer that never follows a planted link;
// status.json is replaced whole like the saves, but never flushed. The run
// directory must belong to root or to us and be writable by nobody else, so
// must every directory above it (see OpenRunDirOf), and none of its files
// may be a link: otherwise nothing is read or written. The
// store keeps nothing in memory but that mutex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/texts.h"
#include "internal/jsonio/jsonio.h"

namespace ketctl::state {

// Everything needed to bring one tunnel up again without the password.
// Member order is the order of the file. A list that was never set is
// std::nullopt (written as null), a set but empty one is written as [].
struct Session {
  std::string Server;
  std::string APIHost;
  std::string Username;
  std::string Token;
  std::string WgUAPI;
  std::string Address;
  std::string DoHURL;
  std::optional<std::vector<std::string>> DoHHostIPs;
  // Kept packed: a provider's list may hold a million networks.
  std::optional<base::PackedTexts> Routes;
  std::string WANGateway;
  std::string WANDev;
  std::int64_t MTU = 0;

  Session() = default;
  Session(const Session&) = default;
  Session(Session&&) = default;
  Session& operator=(const Session&) = default;
  Session& operator=(Session&&) = default;
  // The token and the configuration text, with its private key, are
  // wiped as the record goes.
  ~Session();

  bool operator==(const Session&) const = default;
};

// KETCTL_RUN_DIR when set and not empty, else /var/run/ketctl; looked up
// afresh on every call.
std::string runDir();
std::string sessionPath();
std::string tokenPath();
std::string PidPath();
// dns.ready: the running instance's pid, written once a query through its
// forwarder has been answered, removed when it stops. A service points the
// router's resolver at the forwarder only while this names a live instance.
std::string ReadyPath();
// status.json: the running instance's live state, rewritten about once a
// second while it runs and removed when it stops (left behind only by an
// instance that was killed, whose pid then names no live instance).
std::string StatusPath();

base::Status SaveToken(std::string_view server, std::string_view username,
                       std::string_view token);
// The cached token when server and user match byte for byte and it is not
// empty; std::nullopt otherwise (never an error).
std::optional<std::string> LoadToken(std::string_view server, std::string_view username);

base::Status SaveSession(const Session& session);
base::Result<Session> LoadSession();
// The same for a session file elsewhere (a copy on flash), read with the
// same checks.
base::Result<Session> LoadSessionFrom(const std::string& path);
// Removes the session file; failures are ignored.
void ClearSession();

// The session in the file form, and a fresh Session parsed from text (the
// reading rules of the store's files).
std::string MarshalSession(const Session& session);
base::Result<Session> ParseSession(std::string_view text);
// The same for a text read piece by piece from source, as LoadSession
// reads the file (jsonio::ReadSlotsFrom).
base::Result<Session> ParseSessionFrom(const jsonio::Source& source, std::size_t size);

// dir and name joined by one "/" and cleaned lexically: doubled and trailing
// slashes dropped, "." and ".." resolved ("/tmp/x/" + "a" is "/tmp/x/a").
std::string JoinPath(std::string_view dir, std::string_view name);
// The shortest lexically equal path ("" is ".").
std::string CleanPath(std::string_view path);

// Writes content to path in place with mode 0644, creating or truncating a
// regular file but never writing through a symbolic link, a hard link or a
// non-regular file, nor into a directory that others may write; flushed to
// stable storage with its directory entry. Used for the pid file.
base::Status WritePidFile(const std::string& path, std::string_view content);

// Replaces path whole with content, as the session is saved (a fresh 0600
// temporary file beside it, never written through a link, renamed over it)
// but without flushing anything to stable storage: the status file lives
// in RAM and is rewritten every second, and must never wear flash or wait
// on it. The run directory is checked, never created.
base::Status WriteStatusFile(const std::string& path, std::string_view content);
// Removes status.json and any temporary file of it that a killed writer
// left; failures are ignored.
void RemoveStatusFile();

// The whole content of a file of the run directory, refused ("unsafe run
// directory ...", "unsafe file ...") when its directory is owned by another
// user or writable by group or others, or when the file is a symbolic link
// or has more than one name. Every file of the run directory is read this way.
base::Result<std::string> ReadRunFile(const std::string& path);

// Creates the run directory when missing, as the saves do, and checks it.
base::Status PrepareRunDir();
// The directory of path, opened as every file of the run directory is
// reached: one component at a time from "/" with openat and O_NOFOLLOW,
// each directory on the way root's or ours and closed to others (sticky
// ones such as /tmp excepted), a link followed only when it is root's or
// ours in such a directory, and the directory itself passing the run
// directory's checks ("unsafe run directory ..."). With create, missing
// directories are made 0700. What is checked is what is used: no
// component can be swapped between the two.
base::Result<base::UniqueFd> OpenRunDirOf(const std::string& path, bool create);
// Removes a file of the run directory (or an empty directory of that
// name), reached as above; failures are ignored.
void RemoveRunFile(const std::string& path);
// The checks of ReadRunFile for a file already open, st being its fstat.
base::Status CheckRunFile(const std::string& path, const struct stat& st);

}  // namespace ketctl::state
