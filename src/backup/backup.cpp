/*
 * Moves a store's items into and out of an archive and compares the two, leaving the archive's
 * form to ArchiveWriter and readArchive. Backup lists and sorts the store's names, then passes
 * each entry through notAnItem and readItem before the writer gets it. Restore walks the archive
 * twice through one descriptor: restoreRefusal checks all of it without writing, then the
 * descriptor is set back and the second walk writes the items. Verify walks the archive once,
 * looking up each name in the store, then lists the store for names the archive lacks. Failures
 * travel up as text.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "backup/item_archive.h"
#include "console/text.h"
#include "store/files.h"
#include "store/item_name.h"

namespace quenvara::backup {
namespace {

std::string systemReason(int error) {
  return errorReason({error, std::system_category()});
}

// what is joined straight to the quoted name, so it must end in a space, as "cannot read item "
// does.
std::string itemFailure(std::string_view what, std::string_view name, std::error_code error) {
  return std::string(what) + quoteString(name) + ": " + errorReason(error);
}

// What stands at an item's path, never following a symbolic link.
struct Found {
  // ABSENT also stands for a lookup that failed, so error has to be read with it before the entry
  // is taken as gone.
  enum Kind { ABSENT, ITEM, OTHER } kind = ABSENT;
  std::string why;  // for OTHER: what it is
  int error = 0;    // for ABSENT: a reason other than ENOENT, if any
};

Found lookUp(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    // Saved at once, before another call can change errno. ENOENT becomes 0, so ABSENT with 0
    // means nothing is there, while EACCES, for example, is kept to be reported.
    const int error = errno;
    return {Found::ABSENT, {}, error == ENOENT ? 0 : error};
  }
  const mode_t mode = status.st_mode;
  if (S_ISREG(mode)) return {Found::ITEM, {}, 0};
  if (S_ISLNK(mode)) return {Found::OTHER, "a symbolic link", 0};
  if (S_ISDIR(mode)) return {Found::OTHER, "a directory", 0};
  if (S_ISFIFO(mode)) return {Found::OTHER, "a FIFO", 0};
  if (S_ISSOCK(mode)) return {Found::OTHER, "a socket", 0};
  return {Found::OTHER, "a device", 0};
}

// Why an entry of the store is no item, or nothing: put refuses its name, or it is not a regular
// file. Gone entries are no items either, without a note.
std::optional<std::string> notAnItem(const Store& store, const std::string& name, bool& gone) {
  gone = false;
  // The name is judged first, so an entry with a refused name is not even looked up.
  if (std::string reason = refusedNameReason(name, name); !reason.empty())
    return "put refuses its name: " + reason;
  const Found found = lookUp(store.itemPath(name));
  if (found.kind == Found::OTHER) return found.why + ", not an item";
  // Not when the entry could not be looked at: the read that follows reports why.
  gone = found.kind == Found::ABSENT && found.error == 0;
  // No reason does not yet mean an item: callers must test gone too, and an entry whose lookup
  // failed also ends here, with gone false.
  return std::nullopt;
}

// The item's content, or why not. gone: it was removed before it was read (or an older version's
// put has not finished it). looks: how often it may still be looked up again.
Outcome<std::string> readItem(const Store& store, const std::string& name, bool& gone,
                              std::optional<std::string>& other, int looks = 4) {
  gone = false;
  Outcome<std::string> read = readItemFile(store.itemPath(name));
  // The error stays set in this branch, unlike in those below that clear it, so callers must test
  // gone before read.error.
  if (read.error == std::errc::no_such_file_or_directory) {
    gone = true;
  } else if (looks > 0 && (read.error == StoreError::NOT_A_FILE ||
                           read.error == std::error_code(EISDIR, std::system_category()) ||
                           read.error == std::error_code(ESTALE, std::system_category()))) {
    // Replaced since it was looked at by what is now there, or by a regular file again; a stale
    // handle says only that another host removed or replaced it, not which.
    const Found found = lookUp(store.itemPath(name));
    // A regular file stands there again, so it is read anew with one look fewer. Starting from 4
    // this makes at most five reads; at 0 the last error is returned, so a path that keeps
    // changing cannot hold the caller forever.
    if (found.kind == Found::ITEM) return readItem(store, name, gone, other, looks - 1);
    if (found.kind == Found::OTHER) {
      other = found.why + ", not an item";
      read.error.clear();
    } else if (found.error == 0) {
      gone = true;
      read.error.clear();
    } else {
      // The lookup's own failure replaces the read's, being the later word on the path.
      read.error = {found.error, std::system_category()};
    }
  }
  return read;
}

Outcome<std::vector<std::string>> sortedNames(const Store& store) {
  Outcome<std::vector<std::string>> names = readDirectory(store.directory());
  // Strings compare as unsigned bytes, whatever the locale: "B" (0x42) comes before "a" (0x61),
  // and UTF-8 lead bytes after both. Callers test the error before using the names.
  std::sort(names.value.begin(), names.value.end());
  return names;
}

// Compares device and inode instead of text, and stat follows links, so a relative path or a
// symbolic link to the same directory still matches. It is false as well when either path cannot
// be looked at.
bool sameDirectory(const std::string& one, const std::string& other) {
  struct stat first, second;
  return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string listFailure(const Store& store, std::error_code error) {
  return "cannot list the store " + quoteString(store.directory()) + ": " + errorReason(error);
}

}  // namespace

BackupResult backupStore(const Store& store, int fd, const SkipNote& skipped) {
  BackupResult result;
  // Listed once, before the writer exists: an item put later is not in the archive, and a store
  // that cannot be listed leaves fd untouched.
  const Outcome<std::vector<std::string>> names = sortedNames(store);
  if (names.error) return {listFailure(store, names.error), {}};
  ArchiveWriter writer(fd, std::time(nullptr));
  for (const std::string& name : names.value) {
    bool gone = false;
    if (std::optional<std::string> why = notAnItem(store, name, gone)) {
      skipped(name, *why);
      continue;
    }
    if (gone) continue;
    std::optional<std::string> other;
    // The entry can change between notAnItem and this read, so gone and other are asked a second
    // time.
    const Outcome<std::string> read = readItem(store, name, gone, other);
    if (gone) continue;
    if (other) {
      skipped(name, *other);
      continue;
    }
    // Returning before finish leaves an archive without its closing entry, which readArchive
    // refuses as cut short.
    if (read.error) return {itemFailure("cannot read item ", name, read.error), result.totals};
    if (std::string error = writer.add(name, read.value); !error.empty())
      return {error, result.totals};
    // Counted only after add succeeds, so the totals of a failed backup cover just the items added
    // in full.
    ++result.totals.items;
    result.totals.bytes += read.value.size();
  }
  result.error = writer.finish();
  return result;
}

BackupResult backupToFile(const Store& store, const std::string& path, const SkipNote& skipped,
                          const TemporaryNote& temporary) {
  // "a/b.tar" splits into "a/" and "b.tar", and "/b.tar" into "/" and "b.tar". A path without a
  // slash gets "." as its directory, while "a/" leaves an empty base and is refused.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return {"not a file name for the archive: " + quoteString(path), {}};
  // Its new file would be an item of the very store it copies, and the archive one afterwards.
  if (sameDirectory(directory, store.directory()))
    return {"the archive cannot be written into the store it copies", {}};
  // In the same directory as path, since rename cannot cross file systems: "a/b.tar" gives
  // "a/.b.tar.XXXXXX". mkostemp replaces the X's in this very string, so the later unlink and
  // rename use the real name.
  std::string temporaryPath =
      (slash == std::string::npos ? std::string() : directory) + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temporaryPath.data(), O_CLOEXEC);
  if (fd < 0)
    return {"cannot make a file beside " + quoteString(path) + ": " + systemReason(errno), {}};
  temporary(temporaryPath.c_str());
  // Removes the file before reporting it gone; the other way round, a signal in between would
  // leave it behind. The error text is built before the call, so unlink cannot change the errno it
  // reports.
  auto discard = [&](std::string error, Totals totals) {
    ::unlink(temporaryPath.c_str());
    temporary(nullptr);
    return BackupResult{std::move(error), totals};
  };
  BackupResult result = backupStore(store, fd, skipped);
  if (!result.error.empty()) {
    ::close(fd);
    return discard(result.error, result.totals);
  }
  // On stable storage before it takes the name, so a crash leaves the old archive or the new one.
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the reason for the failed fsync is kept first.
    const int error = errno;
    ::close(fd);
    return discard("cannot write the archive: " + systemReason(error), result.totals);
  }
  // Some file systems report a failed write only at close, so this result counts too. The
  // descriptor is not closed again after a failure.
  if (::close(fd) != 0)
    return discard("cannot write the archive: " + systemReason(errno), result.totals);
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0)
    return discard("cannot name the archive " + quoteString(path) + ": " + systemReason(errno),
                   result.totals);
  temporary(nullptr);
  // The rename is a change to the directory, which the file's own fsync does not cover, so the
  // directory is synced as well.
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0 || ::fsync(directoryFd) != 0)
    result.error = "cannot sync the directory of the archive: " + systemReason(errno);
  if (directoryFd >= 0) ::close(directoryFd);
  return result;
}

namespace {

// Why a restore may not write into the store: one that is not there, or, without overwrite, one
// that holds entries. Empty when it may.
std::string restoreTargetRefusal(const Store& store, bool overwrite) {
  const std::string& directory = store.directory();
  if (std::error_code error = checkDirectory(directory))
    return "cannot restore into " + quoteString(directory) + ": " + errorReason(error);
  // Entries already there are no obstacle with overwrite; restoreRefusal looks at clashes name by
  // name.
  if (overwrite) return {};
  const Outcome<std::vector<std::string>> names = readDirectory(directory);
  if (names.error) return listFailure(store, names.error);
  if (names.value.empty()) return {};
  return "the store " + quoteString(directory) + " is not empty (" +
         std::to_string(names.value.size()) +
         " entries): restore into an empty store, or give --overwrite to replace the items of the "
         "archive's names";
}

// The first reading of a restore: the whole archive checked, and whether it fits, before anything
// is written. Empty when it may be written.
std::string restoreRefusal(const Store& store, int fd, bool overwrite) {
  const std::string& directory = store.directory();
  // -1 when there is no limit or it cannot be told; the length check is then skipped.
  const long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  struct statvfs space;
  const bool knowSpace = ::statvfs(directory.c_str(), &space) == 0 && space.f_frsize > 0;
  // A block of 1 keeps the division below defined when the free space is unknown; the sum is then
  // not compared.
  const std::uint64_t block = knowSpace ? space.f_frsize : 1;
  std::uint64_t blocksNeeded = 0;
  const std::string error = readArchive(fd, [&](const ArchiveItem& item) -> std::string {
    if (nameMax > 0 && item.name.size() > static_cast<std::size_t>(nameMax))
      return "cannot restore item " + quoteString(item.name) + ": " + systemReason(ENAMETOOLONG);
    // Needed only with overwrite: without it, restoreTargetRefusal has just found the store empty.
    if (overwrite) {
      const Found found = lookUp(store.itemPath(item.name));
      if (found.kind == Found::OTHER)
        return "cannot restore item " + quoteString(item.name) + ": the store holds " + found.why +
               " of that name";
    }
    // Each content is rounded up to whole blocks: with 4096-byte blocks, 1 byte takes 1, 4097
    // bytes take 2 and an empty item takes 0.
    blocksNeeded += (item.content.size() + block - 1) / block;
    return {};
  });
  if (!error.empty()) return "the archive is refused, nothing was written: " + error;
  // f_bavail counts blocks of f_frsize, the unit of blocksNeeded. With overwrite the sum is not
  // compared.
  if (!overwrite && knowSpace && blocksNeeded > space.f_bavail)
    return "the archive holds more than the store's file system has free (" +
           std::to_string(blocksNeeded * block) + " bytes needed, " +
           std::to_string(static_cast<std::uint64_t>(space.f_bavail) * block) +
           " free): nothing was written";
  return {};
}

}  // namespace

RestoreResult restoreStore(const Store& store, int fd, bool overwrite) {
  RestoreResult result;
  // The archive may begin at an offset other than 0, so the position is remembered and both
  // readings start there. A pipe fails here, before the store is looked at.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0)
    return {"the archive is read twice, so it must be a file, not a pipe: " + systemReason(errno),
            {}};
  if (std::string refusal = restoreTargetRefusal(store, overwrite); !refusal.empty())
    return {std::move(refusal), {}};
  if (std::string refusal = restoreRefusal(store, fd, overwrite); !refusal.empty())
    return {std::move(refusal), {}};
  if (::lseek(fd, start, SEEK_SET) != start)
    return {"cannot read the archive again: " + systemReason(errno), {}};
  // The second reading repeats readArchive's checks on every entry, so each content is matched
  // with its digest again just before it is written.
  const std::string error = readArchive(fd, [&](const ArchiveItem& item) -> std::string {
    const std::string path = store.itemPath(item.name);
    // The store was empty at the first check, so whatever stands here came later. A lookup that
    // failed also counts as ABSENT, and the write then meets the path itself.
    if (!overwrite && lookUp(path).kind != Found::ABSENT)
      return "item " + quoteString(item.name) +
             " appeared in the store during the restore; it was left as it is";
    if (std::error_code failed = writeWholeFile(store.directory(), path, item.content))
      return itemFailure("cannot write item ", item.name, failed);
    ++result.totals.items;
    result.totals.bytes += item.content.size();
    return {};
  });
  // Items written before the failure stay in the store, and the count tells the caller how many.
  if (!error.empty())
    result.error = error + " (" + std::to_string(result.totals.items) + " items restored before)";
  return result;
}

VerifyResult verifyArchive(const Store& store, int fd, const SkipNote& skipped) {
  VerifyResult result;
  std::unordered_set<std::string> inArchive;
  std::string error = readArchive(fd, [&](const ArchiveItem& item) -> std::string {
    // Noted before any outcome is known, so a name that is missing or differs is not taken for an
    // extra one below.
    inArchive.emplace(item.name);
    const std::string name(item.name);
    bool gone = false;
    std::optional<std::string> other;
    const Found found = lookUp(store.itemPath(name));
    if (found.kind == Found::ABSENT) {
      if (found.error != 0)
        return itemFailure("cannot read item ", name, {found.error, std::system_category()});
      result.missing.push_back(name);
      return {};
    }
    if (found.kind == Found::OTHER) {
      // The name is taken in the store by something that is no item, so it counts as differing,
      // not missing, and the note says what it is.
      result.differ.push_back(name);
      skipped(name, found.why + ", not an item");
      return {};
    }
    const Outcome<std::string> read = readItem(store, name, gone, other);
    // The file can vanish or be replaced after the lookup above, so readItem's findings are sorted
    // the same way.
    if (gone) {
      result.missing.push_back(name);
    } else if (other) {
      result.differ.push_back(name);
      skipped(name, *other);
    } else if (read.error) {
      return itemFailure("cannot read item ", name, read.error);
    } else if (read.value == item.content) {
      ++result.same;
    } else {
      result.differ.push_back(name);
    }
    return {};
  });
  // Starts from a fresh result, so the lists gathered before the failure are dropped and cannot
  // pass for a comparison.
  auto failed = [](std::string why) {
    VerifyResult refused;
    refused.error = std::move(why);
    return refused;
  };
  if (!error.empty()) return failed("the archive is refused: " + error);
  const Outcome<std::vector<std::string>> names = sortedNames(store);
  if (names.error) return failed(listFailure(store, names.error));
  for (const std::string& name : names.value) {
    if (inArchive.count(name) != 0) continue;
    bool gone = false;
    // Entries that are no items are noted and kept out of extra, so they do not make identical()
    // false.
    if (std::optional<std::string> why = notAnItem(store, name, gone)) {
      skipped(name, *why);
      continue;
    }
    if (!gone) result.extra.push_back(name);
  }
  return result;
}

}  // namespace quenvara::backup
