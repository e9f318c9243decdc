// The register of skipped files: what an extract could not upload, kept for
// the user to review after the migration, across restarts.
//
// The register is "skipped.json" in "<app data>/OrlankFileMigration" (the
// folder is created, mode 0700, whenever the path is worked out): a JSON
// array of Item, two-space indented, no final line feed, "<", ">" and "&"
// escaped. It holds at most one item per key (extract ID "|" path, compared
// exactly); tenant and reason are not part of the key, and the first item of
// a key wins. A missing file, an empty file, null and [] are an empty
// register.
//
// A save is one core::WriteFileAtomic (mode 0600): a temporary file beside
// "skipped.json" flushed to disk, renamed over it, and the folder flushed, so
// a reader, or the next start after a crash or a power cut, sees the old or
// the new register, never a partial or empty one. A failed save leaves the
// old register and no temporary file.
//
// Threads: every operation may be called from any thread; one process-wide
// lock serialises them. There is no lock between processes (one agent runs
// at a time).
//
// Errors are returned unchanged and nothing is logged here: no app-data folder
// (see core::AppDataDir), folder creation, read, decode, write, sync and rename
// failures ("open <path>: ...", "rename <path>: ...", "sync <folder>: ..."). A register that is not a
// regular file or is larger than kMaxRegisterBytes is refused
// ("read <path>: not a regular file" / "read <path>: file too large: ..."). A register that cannot be decoded blocks Load and Append until a
// Replace overwrites it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::skipped {

// One skipped file; also the element of the "agent:extract:skipped" event.
struct Item {
  std::string extractID;  // "extractId": client folder name, or drawer ID
  std::string path;       // "path": relative to the client folder or drawer, "/" separators
  std::string reason;     // "reason": in the words of the pipeline that skipped it
  std::string tenantID;   // "tenantId"
  bool operator==(const Item&) const = default;
};

// All four keys always, in this order.
void to_json(core::Json& j, const Item& item);

// Reading refuses a larger register (about half a million items) instead of
// taking that much memory.
inline constexpr int64_t kMaxRegisterBytes = 128 << 20;

// The register's items in file order.
core::Result<std::vector<Item>> Load();

// Adds the items that are not registered yet (existing items win; among the
// new ones the first of a key wins). An empty list returns at once: nothing is
// read, written or created. On a read or decode failure the file stays as it
// was.
core::Status Append(const std::vector<Item>& items);

// Replaces the register with the first item of each key of `items`, without
// reading the old file. No list (std::nullopt), the clear-everything request,
// writes the literal null; a list, even an empty one, writes an array.
core::Status Replace(const std::optional<std::vector<Item>>& items);

// The items of one tenant, in file order; "" means every tenant.
core::Result<std::vector<Item>> LoadTenant(const std::string& tenantID);

// Removes one tenant's items and keeps the others; "" clears the whole
// register (Replace(std::nullopt)). A failed read leaves the file as it was.
core::Status ClearTenant(const std::string& tenantID);

// "<app data>/OrlankFileMigration/skipped.json", creating the folder.
core::Result<std::string> FilePath();

}  // namespace orlank::skipped
