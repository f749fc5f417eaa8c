// The store's only contact with the file system. Failures come back as the system's own error
// code, so that handlers can answer with its reason; values come back whole.
//
// An item file never changes once it has its name. A put writes the new content into a new file
// beside it (store/staging.h), syncs it, and renames it over the item, so a reader, a crash or a
// full disk meets the old content whole or the new one whole, and never anything in between;
// nothing is locked. The rename never follows a symbolic link nor writes into a file that has
// another link: it replaces the entry itself.
//
// A read takes nothing but a regular file: a FIFO, socket or device at an item's path is refused
// unread, and opened (where it can be at all) without waiting for a writer and without becoming the
// session's terminal, so nothing placed in the store can make a command block or read without end.
// A device is opened before it is known to be one: only whoever may write the store directory
// itself can place one there, and none of the program's users can.
//
// A write or removal that reports success is on stable storage: the new file's data is synced
// before the rename, and the directory after it or after a removal.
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

// Writes content as the item at path, which is directory (ending in "/") followed by the item's
// file name: into a new file in that directory, synced, renamed over whatever stands at path, then
// the directory synced. When it fails before the rename, the item is as it was and the new file is
// gone; a failure after it (the directory's sync) leaves the item holding the new content, which
// may not last a crash.
// REQUIRES: path starts with directory.
std::error_code writeWholeFile(const std::string& directory, const std::string& path,
                               std::string_view content);

// The whole content of the item file, following a symbolic link to a regular file. Anything else
// is refused unread (StoreError::NOT_A_FILE); a directory comes back as ENOENT, since an item is
// never a directory, and so does a file that an older version's put has not finished (it marked
// such files with the sticky bit, which hosts of that version sharing the store may still do).
// ESTALE says that the file opened was removed or replaced by another host, not which: read the
// path again.
Outcome<std::string> readWholeFile(const std::string& path);

// The same read, for a caller that walks the store itself (a backup):
// a symbolic link is never followed, and anything but a regular file is refused unread
// (StoreError::NOT_A_FILE; EISDIR for a directory).
Outcome<std::string> readItemFile(const std::string& path);

// Removes the entry at path (a symbolic link itself, never its target) and syncs directory, the
// one it is in.
std::error_code removeFile(const std::string& directory, const std::string& path);

// The entries of a directory one at a time, in the order the file system yields them, without "."
// and "..", and without put's staging files, which are never items; holding nothing but the
// system's own buffer and the names of the first few staging files it passed over.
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
  // The staging files passed over since open, up to MOST_STAGING of them.
  const std::vector<std::string>& staging() const { return staging_; }

  static constexpr std::size_t MOST_STAGING = 64;

 private:
  void* directory_ = nullptr;  // the DIR stream
  std::error_code error_;
  std::vector<std::string> staging_;
};

// The name of every entry of the directory but "." and ".." and staging files, in the order the
// file system yields them, read completely: for tools that walk the whole store, never for a
// session, whose memory a large store would exceed.
Outcome<std::vector<std::string>> readDirectory(const std::string& path);

}  // namespace quenvara

template <>
struct std::is_error_code_enum<quenvara::StoreError> : std::true_type {};
