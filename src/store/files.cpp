#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "store/item_path.h"

namespace quenvara {
namespace {

// Closes the descriptor on every path out of a function; close() results that matter are checked
// explicitly before release().
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class StoreErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quenvara store"; }
  std::string message(int error) const override {
    switch (static_cast<StoreError>(error)) {
      case StoreError::NOT_A_FILE:
        return "not a regular file";
      case StoreError::LINKED:
        return "the file has more than one link";
    }
    return "unknown store error";
  }
};

std::error_code lastError() {
  return {errno, std::system_category()};
}

// The mark of a file whose put has not finished: created with it, cleared once the content is
// whole.
constexpr mode_t UNFINISHED = S_ISVTX;

// The status of an open file as its file system has it now, for the decisions taken under its lock
// (is it still linked, is it finished, how long is it). A plain fstat over FUSE, as a network file
// system shared by several hosts is mounted, may answer from attributes this host cached up to a
// second before, when another host's put had not finished the file yet or its delete had not
// removed it: AT_STATX_FORCE_SYNC asks the servers. Local file systems answer as fstat does.
std::error_code currentStatus(int fd, struct stat& status) {
  struct statx now;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
              STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_SIZE, &now) != 0) {
    // A kernel or a system call filter without statx.
    if (errno != ENOSYS && errno != EPERM) return lastError();
    if (::fstat(fd, &status) != 0) return lastError();
    return {};
  }
  status.st_mode = now.stx_mode;
  status.st_nlink = now.stx_nlink;
  status.st_size = static_cast<off_t>(now.stx_size);
  return {};
}

std::error_code lockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return lastError();
  return {};
}

// Clears the O_NONBLOCK that the open needed, once the file is known to be a regular one: FUSE
// hands the file's flags to the file system with every read, write and lock, and GlusterFS then
// served mixed contents of a file locked against writers.
std::error_code makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return lastError();
  return {};
}

// Why an entry of this kind cannot be opened as an item; none for a regular file. A directory
// keeps the system's own reason, as opening it would give.
std::error_code kindError(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return {EISDIR, std::system_category()};
  return StoreError::NOT_A_FILE;
}

// withMode: the file's mode changed too, which fdatasync need not make durable.
std::error_code syncFile(int fd, bool withMode) {
  while ((withMode ? ::fsync(fd) : ::fdatasync(fd)) != 0)
    if (errno != EINTR) return lastError();
  return {};
}

// Makes the directory's entries durable: the item's name after a create, its absence after a
// removal.
std::error_code syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return lastError();
  while (::fsync(handle.get()) != 0)
    if (errno != EINTR) return lastError();
  return {};
}

// Opens the item file for writing without following a symbolic link and without opening anything
// that is not a regular file. created tells whether the file is new; status describes the file
// opened.
std::error_code openForWriting(const std::string& path, FileDescriptor& file, bool& created,
                               struct stat& status) {
  // Each round ends unless another session creates or removes the entry in between, or another
  // host removed it (ESTALE: the cached entry is gone; the next round looks it up afresh).
  for (int round = 0; round < 8; ++round) {
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ESTALE) continue;
      if (errno != ENOENT) return lastError();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666 | UNFINISHED);
      if (fd >= 0) {
        file.reset(fd);
        created = true;
        if (::fstat(fd, &status) != 0) return lastError();
        return {};
      }
      if (errno == EEXIST || errno == ESTALE) continue;
      return lastError();
    }
    if (std::error_code error = kindError(status.st_mode)) return error;
    // Not truncating here: the lock comes first. O_NONBLOCK keeps a FIFO swapped in since the
    // lstat from blocking the open; the fstat below refuses it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ESTALE) continue;
      if (errno == ELOOP || errno == ENXIO) return StoreError::NOT_A_FILE;
      return lastError();
    }
    file.reset(fd);
    if (::fstat(fd, &status) != 0) return lastError();
    if (std::error_code error = kindError(status.st_mode)) return error;
    created = false;
    return makeBlocking(fd);
  }
  return {EAGAIN, std::system_category()};
}

// Writes all of content to the locked item file, whose size is oldSize, from its start, and cuts
// the file to its length.
//
// The space the content needs is reserved first, beyond the end of the file where it is longer
// than the old content (FALLOC_FL_KEEP_SIZE leaves the size, and so what a reader could see, as it
// is): a full file system or an exhausted quota is then answered while the old content is still
// whole. Only after that is the old content overwritten in place and its tail cut. Content that
// fits within the old one, with no hole in it, overwrites blocks the file already has and needs no
// reservation, which would only cost (on ext4 a journal commit with every put). A file system that
// cannot reserve (EOPNOTSUPP) gets the plain order instead: cut to nothing, then write, so a
// failing write there leaves the item holding only part of the new content.
std::error_code writeLocked(int fd, off_t oldSize, std::string_view content) {
  const auto length = static_cast<off_t>(content.size());
  bool covered = false;
  if (length <= oldSize) {
    // The first hole at or after the start; the end of the file counts as one.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    covered = hole >= length;
    if (hole != 0 && ::lseek(fd, 0, SEEK_SET) != 0) return lastError();
  }
  // Whether every block the content goes to is there: the old content's, or reserved now.
  bool hasSpace = covered;
  if (!covered && length > 0) {
    int result;
    while ((result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length)) != 0 && errno == EINTR) {
    }
    if (result == 0)
      hasSpace = true;
    else if (errno != EOPNOTSUPP && errno != ENOSYS)
      return lastError();
  }
  if (!hasSpace && ::ftruncate(fd, 0) != 0) return lastError();
  // The file's offset is 0: it was opened without O_APPEND, and the look for holes put it back.
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (hasSpace && ::ftruncate(fd, length) != 0) return lastError();
  return {};
}

std::error_code unlinkAndSync(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return syncDirectoryOf(path);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the entry at path if it is still the file described by status, so that a put that
// failed never removes a file that another session has put in its place since.
void removeIfSame(const std::string& path, const struct stat& status) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, status)) return;
  (void)unlinkAndSync(path);
}

}  // namespace

std::error_code make_error_code(StoreError error) {
  static const StoreErrorCategory category;
  return {static_cast<int>(error), category};
}

Outcome<EntryKind> entryKind(const std::string& path) {
  struct stat status;
  // The kernel has looked a stale entry up afresh once already; another host may be replacing it
  // still.
  int result = ::stat(path.c_str(), &status);
  for (int round = 0; result != 0 && errno == ESTALE && round < 4; ++round)
    result = ::stat(path.c_str(), &status);
  if (result != 0) {
    if (errno == ENOENT) return {{}, EntryKind::ABSENT};
    return {lastError()};
  }
  if (S_ISDIR(status.st_mode)) return {{}, EntryKind::DIRECTORY};
  return {{}, S_ISREG(status.st_mode) ? EntryKind::REGULAR_FILE : EntryKind::OTHER};
}

std::error_code checkDirectory(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return lastError();
  if (!S_ISDIR(status.st_mode)) return {ENOTDIR, std::system_category()};
  return {};
}

std::error_code writeWholeFile(const std::string& path, std::string_view content) {
  for (int round = 0; round < 8; ++round) {
    FileDescriptor file(-1);
    bool created = false;
    struct stat opened;
    if (std::error_code error = openForWriting(path, file, created, opened)) return error;
    // Nothing changes before the lock is held: a truncating open would cut a file that another
    // session is still writing or reading.
    std::error_code error = lockFile(file.get(), LOCK_EX);
    struct stat locked;
    if (!error) error = currentStatus(file.get(), locked);
    if (!error) {
      // A file removed while this put waited for its lock (a delete, or a put that created it and
      // failed) is no item any more: writing it would answer "Okay." for bytes nobody can read.
      if (locked.st_nlink == 0) continue;
      // A hard link planted in the store (by someone who may write it) would have the write land
      // in the other file as well, wherever it stands on the same file system.
      if (locked.st_nlink > 1) error = StoreError::LINKED;
    }
    if (!error) error = writeLocked(file.get(), locked.st_size, content);
    // The content is whole: the file is an item from now on (also one that an earlier put left
    // unfinished).
    const bool finishing = !error && (locked.st_mode & UNFINISHED) != 0;
    if (finishing && ::fchmod(file.get(), locked.st_mode & 07777 & ~UNFINISHED) != 0)
      error = lastError();
    // Here, not at close, the file system reports a write-back that failed.
    if (!error) error = syncFile(file.get(), finishing);
    if (!error && created) error = syncDirectoryOf(path);
    if (error) {
      // A put that fails leaves no item behind that it made itself.
      if (created) removeIfSame(path, opened);
      return error;
    }
    if (::close(file.release()) != 0) return lastError();
    return {};
  }
  return {EAGAIN, std::system_category()};
}

namespace {

// Reads the whole of an opened item file under its shared lock, once its kind is checked.
Outcome<std::string> readOpenedFile(FileDescriptor& file) {
  if (std::error_code error = makeBlocking(file.get())) return {error};
  if (std::error_code error = lockFile(file.get(), LOCK_SH)) return {error};
  // Removed while this reader waited for the lock (a put that failed takes back the file it made),
  // or created by a put that has not taken its lock yet, or could not take back: no item. The size
  // is read here too, under the lock, since a put may have changed it meanwhile.
  struct stat status;
  if (std::error_code error = currentStatus(file.get(), status)) return {error};
  if (status.st_nlink == 0 || (status.st_mode & UNFINISHED) != 0)
    return {std::make_error_code(std::errc::no_such_file_or_directory)};
  Outcome<std::string> read;
  std::string& content = read.value;
  try {
    // One byte more than the size, so that the end shows without a second buffer.
    content.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
      if (filled == content.size()) content.resize(content.size() * 2);
      const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return {lastError()};
      }
      filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
  } catch (const std::bad_alloc&) {
    return {std::make_error_code(std::errc::not_enough_memory)};
  }
  return read;
}

}  // namespace

Outcome<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in place since the caller looked must not block the open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return {lastError()};
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return {lastError()};
  if (S_ISDIR(status.st_mode)) return {std::make_error_code(std::errc::no_such_file_or_directory)};
  if (std::error_code error = kindError(status.st_mode)) return {error};
  return readOpenedFile(file);
}

Outcome<std::string> readItemFile(const std::string& path) {
  FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) return {StoreError::NOT_A_FILE};
    return {lastError()};
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return {lastError()};
  if (std::error_code error = kindError(status.st_mode)) return {error};
  return readOpenedFile(file);
}

std::error_code removeFile(const std::string& path) {
  // Each round ends unless another session removes or replaces the file in between.
  for (int round = 0; round < 8; ++round) {
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) return lastError();
    // Anything else is never opened (a device could act on it): it goes as it is.
    if (!S_ISREG(entry.st_mode)) return unlinkAndSync(path);
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
      // Replaced by a symbolic link or a socket since the look.
      if (errno == ELOOP || errno == ENXIO) continue;
      // A file this user may not open, nobody of this user can hold the lock of either; removing
      // it takes only the directory's permission, as it did before the lock.
      if (errno == EACCES || errno == EPERM) return unlinkAndSync(path);
      return lastError();
    }
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) return lastError();
    if (!sameFile(opened, entry)) continue;
    if (std::error_code error = makeBlocking(file.get())) return error;
    if (std::error_code error = lockFile(file.get(), LOCK_EX)) return error;
    struct stat locked;
    if (std::error_code error = currentStatus(file.get(), locked)) return error;
    // Removed while this delete waited for the lock: look again, for a put may have made a new
    // item since.
    if (locked.st_nlink == 0) continue;
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0) return lastError();
    if (!sameFile(now, opened)) continue;
    return unlinkAndSync(path);
  }
  return {EAGAIN, std::system_category()};
}

std::error_code DirectoryReader::open(const std::string& path) {
  close();
  error_.clear();
  directory_ = ::opendir(path.c_str());
  if (directory_ == nullptr) error_ = lastError();
  return error_;
}

bool DirectoryReader::next(std::string_view& name) {
  if (directory_ == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(directory_));
    if (entry == nullptr) {
      if (errno != 0) error_ = lastError();
      close();
      return false;
    }
    if (isDotEntry(entry->d_name)) continue;
    name = entry->d_name;
    return true;
  }
}

void DirectoryReader::close() {
  if (directory_ != nullptr) ::closedir(static_cast<DIR*>(directory_));
  directory_ = nullptr;
}

Outcome<std::vector<std::string>> readDirectory(const std::string& path) {
  Outcome<std::vector<std::string>> read;
  DirectoryReader reader;
  if ((read.error = reader.open(path))) return read;
  try {
    for (std::string_view name; reader.next(name);) read.value.emplace_back(name);
  } catch (const std::bad_alloc&) {
    read.error = std::make_error_code(std::errc::not_enough_memory);
    return read;
  }
  read.error = reader.error();
  return read;
}

}  // namespace quenvara
