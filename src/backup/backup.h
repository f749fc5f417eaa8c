// quenvara-backup's work: copy a store that sessions are serving into an archive, restore an
// archive into a store, and compare the two. The archive's form is in backup/item_archive.h.
//
// Items are read as get reads them, without a lock: an item file never changes once it has its
// name, so every item in an archive is one whole content that a put wrote, however many sessions
// write meanwhile. They are restored with put's own write (a new file synced, then renamed over the
// item), so a restore that fails or is cut short leaves each item old or new, whole.
//
// Only what put can make is an item here: a regular file whose name put would accept. Anything
// else in the store (a symbolic link, a directory, a FIFO, a socket, a device, a file with a
// control character in its name) is never opened, never followed, and left out; each one is
// named to the caller as skipped. put's own staging files are not entries at all (store/staging.h).
// Failures come back as one text that says what failed and why; an empty text is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_path.h"

namespace quenvara::backup {

// Receives a note for each entry left out: its name and why.
using SkipNote = std::function<void(std::string_view name, std::string_view why)>;

struct Totals {
  std::size_t items = 0;
  std::uint64_t bytes = 0;  // of content
};

struct BackupResult {
  std::string error;
  Totals totals;
};

// Writes the archive of every item of store to fd, in the order of their names' bytes. An item
// removed while the backup runs is left out, as if it had gone just before.
BackupResult backupStore(const Store& store, int fd, const SkipNote& skipped);

// Told the path of the new file while it exists under its own name (nullptr once it is gone or
// renamed), so that a program stopped by a signal can remove it.
using TemporaryNote = std::function<void(const char* path)>;

// The same into the file at path, written safely: to a new file beside it (mode 0600: it holds
// every item), synced, then renamed over path, so that path holds a whole archive or is left as
// it was. Nothing stays behind on failure.
BackupResult backupToFile(const Store& store, const std::string& path, const SkipNote& skipped,
                          const TemporaryNote& temporary);

// Restores the archive in the file fd (read twice, so not a pipe) into store. The whole archive is
// read and checked first; if it is damaged or cut short, holds anything but items, or cannot be
// restored here (a name too long for the file system, more content than free space, an entry
// in the way that is not a regular file), nothing is written. Without overwrite the store must be
// empty, and no item that appears meanwhile is replaced; with it, the archive's items replace
// those of the same name, and other items stay as they are.
struct RestoreResult {
  std::string error;
  Totals totals;
};
RestoreResult restoreStore(const Store& store, int fd, bool overwrite);

// Compares the archive in fd with store, item by item. The names come in archive order, extra
// ones in the order of their bytes.
struct VerifyResult {
  std::string error;  // the archive or the store could not be read: no comparison
  std::size_t same = 0;
  std::vector<std::string> differ;   // in both, with different contents
  std::vector<std::string> missing;  // in the archive, not in the store
  std::vector<std::string> extra;    // items in the store, not in the archive
  bool identical() const { return differ.empty() && missing.empty() && extra.empty(); }
};
VerifyResult verifyArchive(const Store& store, int fd, const SkipNote& skipped);

}  // namespace quenvara::backup
