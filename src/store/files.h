// The store's only contact with the file system. Failures come back as the system's own error
// code, so that handlers can answer with its reason; values come back whole.
//
// Writers hold an exclusive flock on the item's own file while they truncate and write it, and
// readers a shared one while they read, so no session ever sees a mix of two writes or half of one.
// The lock lasts only for the operation; there is no lock file and no temporary file.
//
// An item is only ever opened as a regular file: a write never follows a symbolic link, and a FIFO,
// socket or device at an item's path is refused before it is opened, so nothing placed in the
// store can make a command block, read without end, or write outside the store.
//
// A write or removal that reports success is on stable storage: the item's data is synced before
// it returns, and so is the directory when the item was created or removed.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenvara {

// A value, or the error that kept it from being had (value is then empty).
template <typename T>
struct Outcome {
  std::error_code error;
  T value{};
};

// The store's own reasons, beside the system's.
enum class StoreError {
  NOT_A_FILE = 1,  // a symbolic link, FIFO, socket or device where an item file was expected
};
std::error_code make_error_code(StoreError error);

// True for the errors that mean the entry is not there (any more): ENOENT, and ESTALE, which a
// network file system gives for a file that another host has removed.
bool isGone(std::error_code error);

// What stands at a path, following symbolic links. A path that cannot be inspected counts as
// absent.
enum class EntryKind { ABSENT, DIRECTORY, REGULAR_FILE, OTHER };
EntryKind entryKind(const std::string& path);

// True only for an existing entry that is not a directory: the existence test of get and delete.
inline bool itemExists(EntryKind kind) {
  return kind != EntryKind::ABSENT && kind != EntryKind::DIRECTORY;
}

// None if path names a directory (following symbolic links); otherwise why not.
std::error_code checkDirectory(const std::string& path);

// Creates or truncates the item file, writes all of content, syncs it (and the directory when the
// file is new), closes it.
std::error_code writeWholeFile(const std::string& path, std::string_view content);

// The whole content of the item file, following a symbolic link to a regular file. Give it only a
// path whose entryKind is REGULAR_FILE: opening anything else could block or have effects of its
// own. If the entry has been replaced since, anything but a regular file is refused unread; a
// directory comes back as ENOENT, for which isGone holds, since an item is never a directory. An
// error for which isGone holds means the file is gone.
Outcome<std::string> readWholeFile(const std::string& path);

// Removes the entry and syncs its directory.
std::error_code removeFile(const std::string& path);

// The name of every entry of the directory but "." and "..", in the order the file system yields
// them, read completely.
Outcome<std::vector<std::string>> readDirectory(const std::string& path);

}  // namespace quenvara

template <>
struct std::is_error_code_enum<quenvara::StoreError> : std::true_type {};
