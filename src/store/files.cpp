#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "store/item_path.h"
#include "store/staging.h"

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
    }
    return "unknown store error";
  }
};

std::error_code lastError() {
  return {errno, std::system_category()};
}

// The mark that older versions gave a file their put had created and not yet finished.
constexpr mode_t UNFINISHED = S_ISVTX;

// Why an entry of this kind cannot be opened as an item; none for a regular file. A directory
// keeps the system's own reason, as opening it would give.
std::error_code kindError(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return {EISDIR, std::system_category()};
  return StoreError::NOT_A_FILE;
}

std::error_code syncDescriptor(int fd, bool dataOnly) {
  while ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0)
    if (errno != EINTR) return lastError();
  return {};
}

std::error_code writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the directory's entries durable: the item's name after a create, its absence after a
// removal.
std::error_code syncDirectory(const std::string& directory) {
  FileDescriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return lastError();
  if (std::error_code error = syncDescriptor(handle.get(), false)) return error;
  if (::close(handle.release()) != 0) return lastError();
  return {};
}

// A new staging file in the directory, open for writing; name tells which.
std::error_code createStagingFile(int directory, FileDescriptor& file, StagingName& name) {
  // One name serves every put of the process: each put's file leaves it when it is renamed or
  // removed, and a name used again costs the file system less than a new one each time. Another is
  // drawn only when it is taken, by a file that a put could not remove or, by chance, by another
  // process's.
  static StagingName current = newStagingName();
  for (int round = 0; round < 8; ++round) {
    const int fd = ::openat(directory, current.data(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file.reset(fd);
      name = current;
      return {};
    }
    if (errno != EEXIST) return lastError();
    current = newStagingName();
  }
  return {EEXIST, std::system_category()};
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

std::error_code writeWholeFile(const std::string& directory, const std::string& path,
                               std::string_view content) {
  const char* name = path.c_str() + directory.size();
  // One handle on the directory for the whole put: the new file, its rename and the sync all meet
  // the same directory, even if another takes its path meanwhile.
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return lastError();
  FileDescriptor file(-1);
  StagingName staging;
  if (std::error_code error = createStagingFile(dir.get(), file, staging)) return error;
  std::error_code error = writeAll(file.get(), content);
  // Here, not at close, the file system reports a write-back that failed; and the data must be on
  // stable storage before the name points at it, or a crash could leave the item empty.
  if (!error) error = syncDescriptor(file.get(), true);
  if (!error && ::close(file.release()) != 0) error = lastError();
  if (!error && ::renameat(dir.get(), staging.data(), dir.get(), name) != 0) error = lastError();
  if (error) {
    // The item is as it was; only the new file goes.
    (void)::unlinkat(dir.get(), staging.data(), 0);
    return error;
  }
  if ((error = syncDescriptor(dir.get(), false))) return error;
  if (::close(dir.release()) != 0) return lastError();
  return {};
}

namespace {

// Reads the whole of an opened item file whose status was just taken.
Outcome<std::string> readOpenedFile(FileDescriptor& file, const struct stat& status) {
  if (std::error_code error = kindError(status.st_mode)) return {error};
  // An older version's put still writing a new item in place: no item yet. (A file replaced or
  // removed since it was opened is read all the same: its content was the item's while this read
  // ran, and taking the name again could meet another replacement, and another.)
  if ((status.st_mode & UNFINISHED) != 0)
    return {std::make_error_code(std::errc::no_such_file_or_directory)};
  Outcome<std::string> read;
  std::string& content = read.value;
  try {
    // One byte more than the size, so that a file longer than it said shows without a second
    // buffer.
    const auto size = static_cast<std::size_t>(status.st_size);
    content.resize(size + 1);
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
      // An item file never changes once it has its name, so its size is its end: no read is
      // needed to find it. (A size of 0 says nothing: some files, in /proc say, tell none.)
      if (filled == size) break;
    }
    content.resize(filled);
  } catch (const std::bad_alloc&) {
    return {std::make_error_code(std::errc::not_enough_memory)};
  }
  return read;
}

}  // namespace

Outcome<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO must not block the open; O_NOCTTY: a terminal must not become the session's.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    // A socket cannot be opened at all.
    if (errno == ENXIO) return {StoreError::NOT_A_FILE};
    return {lastError()};
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return {lastError()};
  if (S_ISDIR(status.st_mode)) return {std::make_error_code(std::errc::no_such_file_or_directory)};
  return readOpenedFile(file, status);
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
  return readOpenedFile(file, status);
}

std::error_code removeFile(const std::string& directory, const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return syncDirectory(directory);
}

std::error_code DirectoryReader::open(const std::string& path) {
  close();
  error_.clear();
  staging_.clear();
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
    name = entry->d_name;
    if (isDotEntry(name)) continue;
    if (isStagingName(name)) {
      if (staging_.size() < MOST_STAGING) staging_.emplace_back(name);
      continue;
    }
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
