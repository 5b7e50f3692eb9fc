// Copies of the session and the token cache on flash (/etc/ketctl, 0700,
// files 0600) for the next boot. Flash wears, and a full flash file system
// breaks the router's own configuration saves, so a copy is written only
// when its bytes differ from what is there, only when the free space holds
// it with room to spare, synced and renamed into place; and a copy that
// failed (no room, an error) is remembered in the run directory (RAM,
// flash.failed) so that the same content is not tried again at every start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::service {

// The run directory's files that have copies on flash.
inline const std::vector<std::string> kFlashFiles = {"session.json", "token.json"};
// Free space a copy must leave on the flash file system.
inline constexpr std::uint64_t kFlashReserve = 64 * 1024;

struct FlashEnv {
  std::string run_dir;
  std::string flash_dir = "/etc/ketctl";
  // Bytes free for an unprivileged writer on the file system of a path
  // (statvfs by default); nullopt when it cannot be told.
  std::function<std::optional<std::uint64_t>(const std::string& path)> free_bytes;
  std::function<void(int priority, const std::string& line)> log;
};

// A content's fingerprint for flash.failed: its size and 64-bit FNV-1a.
std::string Fingerprint(const std::string& content);

// Saves each of kFlashFiles that differs from its copy; returns how many
// were written. A file missing from the run directory is left alone.
int SaveToFlash(const FlashEnv& env);

// Puts each copy that the run directory lacks back there (after a reboot).
void RestoreFromFlash(const FlashEnv& env);

}  // namespace ketctl::service
