// Files inside a directory that is held open: created, read and removed
// through the directory's descriptor (openat and friends), so that no name
// is looked up again from the root and no link is ever followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ketctl::service {

// Opens dir itself (O_DIRECTORY | O_NOFOLLOW: a link is refused).
base::Result<base::UniqueFd> OpenDir(const std::string& dir);

// Replaces name in dirfd with content: a temporary file ".<name>.tmp"
// created exclusively (O_EXCL | O_NOFOLLOW; a leftover of that name is
// removed first, never followed), written, flushed, renamed over name;
// then the directory is flushed. dir is only for the error texts.
base::Status ReplaceInDir(int dirfd, const std::string& dir, const std::string& name,
                          std::string_view content, mode_t mode);

// The whole content of name in dirfd, a regular file opened without
// following a link; nullopt when it is missing or anything else.
std::optional<std::string> ReadInDir(int dirfd, const std::string& name);

// An flock (how: LOCK_EX or LOCK_SH, waited for) on the lock file path in
// the run directory: the directory prepared and checked first, the file
// created 0600 if missing, never through a link, and checked as ketctl
// checks its run files. The lock lasts as long as the descriptor.
base::Result<base::UniqueFd> LockRunFile(const std::string& path, int how);

}  // namespace ketctl::service
