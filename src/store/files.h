// The store's only contact with the file system. Failures come back as the system's own error
// code, so that handlers can answer with its reason; values come back whole.
//
// Writers hold an exclusive flock on the item's own file while they reserve its space, write it in
// place and cut it to length, and readers a shared one while they read, so no session ever sees a
// mix of two writes, half of one, or the space reserved for one. The lock lasts only for the
// operation; there is no lock file and no temporary file. A file removed while a session waited for
// its lock counts as gone.
//
// An item is only ever opened as a regular file: a write never follows a symbolic link nor writes a
// file with a second link (which may stand outside the store), and a FIFO, socket or device at an
// item's path is refused before it is opened, so nothing placed in the store can make a command
// block, read without end, or write outside the store.
//
// A write or removal that reports success is on stable storage: the item's data is synced before
// it returns, and so is the directory when the item was created or removed.
//
// A file that a put has created carries the sticky bit (which means nothing else on a regular file)
// until its content is whole: a reader that takes its lock between the create and the writer's
// lock, or finds a file that a failed put could not take back, reads it as absent, never as the
// empty or partial content no put stored.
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
  LINKED = 2,      // an item file with more than one link: a write would change another file too
};
std::error_code make_error_code(StoreError error);

// What stands at a path, following symbolic links. Only the file system's own word that there is
// no such entry makes it ABSENT: any other failure to look (an I/O error, a permission, a network
// file system that has lost its servers) comes back as the error, since taking it for an absent
// item would answer "not found" for an item that exists, or "removed" for one that stays. A stale
// handle (another host replaced the entry) is looked up again a few times first.
enum class EntryKind { ABSENT, DIRECTORY, REGULAR_FILE, OTHER };
Outcome<EntryKind> entryKind(const std::string& path);

// True only for an existing entry that is not a directory: the existence test of get and delete.
inline bool itemExists(EntryKind kind) {
  return kind != EntryKind::ABSENT && kind != EntryKind::DIRECTORY;
}

// None if path names a directory (following symbolic links); otherwise why not.
std::error_code checkDirectory(const std::string& path);

// Creates or opens the item file, reserves the space content needs, writes all of it over the old
// content and cuts the file to its length, clears the mark of an unfinished file, syncs it (and the
// directory when the file is new), closes it. A full file system or quota found by the reservation
// leaves the old content whole; where the file system cannot reserve, the file is cut to nothing
// before the write, as without one. A file this call created is removed again when it fails.
std::error_code writeWholeFile(const std::string& path, std::string_view content);

// The whole content of the item file, following a symbolic link to a regular file. Give it only a
// path whose entryKind is REGULAR_FILE: opening anything else could block or have effects of its
// own. If the entry has been replaced since, anything but a regular file is refused unread; a
// directory comes back as ENOENT, since an item is never a directory, and so does a file that a put
// has not finished or that was removed while this read waited for its lock. ESTALE says that the
// file opened was removed or replaced by another host, not which: look the path up again.
Outcome<std::string> readWholeFile(const std::string& path);

// The same read under the same shared lock, for a caller that walks the store itself (a backup):
// a symbolic link is never followed, and anything but a regular file is refused unread
// (StoreError::NOT_A_FILE; EISDIR for a directory).
Outcome<std::string> readItemFile(const std::string& path);

// Removes the entry and syncs its directory.
std::error_code removeFile(const std::string& path);

// The entries of a directory one at a time, in the order the file system yields them, without "."
// and "..", holding nothing but the system's own buffer.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader() { close(); }

  // Starts a pass over path, ending any earlier one.
  std::error_code open(const std::string& path);
  // The next entry's name, valid until the next call; false at the end of the directory or on an
  // error, which error() then tells.
  bool next(std::string_view& name);
  std::error_code error() const { return error_; }
  void close();

 private:
  void* directory_ = nullptr;  // the DIR stream
  std::error_code error_;
};

// The name of every entry of the directory but "." and "..", in the order the file system yields
// them, read completely: for tools that walk the whole store, never for a session, whose memory a
// large store would exceed.
Outcome<std::vector<std::string>> readDirectory(const std::string& path);

}  // namespace quenvara

template <>
struct std::is_error_code_enum<quenvara::StoreError> : std::true_type {};
