#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

 private:
  int fd_;
};

std::error_code lastError() {
  return {errno, std::system_category()};
}

std::error_code lockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return lastError();
  return {};
}

}  // namespace

bool itemExists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::error_code writeWholeFile(const std::string& path, std::string_view content) {
  // Truncate only once the lock is held: a truncating open would cut a file that another session
  // is still writing or reading.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) return lastError();
  if (std::error_code error = lockFile(file.get(), LOCK_EX)) return error;
  if (::ftruncate(file.get(), 0) != 0) return lastError();
  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write-back only here.
  if (::close(file.release()) != 0) return lastError();
  return {};
}

Outcome<std::string> readWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {lastError()};
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return {lastError()};
  if (S_ISDIR(status.st_mode)) return {std::make_error_code(std::errc::no_such_file_or_directory)};
  if (std::error_code error = lockFile(file.get(), LOCK_SH)) return {error};
  Outcome<std::string> read;
  std::string& content = read.value;
  std::size_t size = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
  content.resize(size > 0 ? size + 1 : 4096);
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
  return read;
}

std::error_code removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

Outcome<std::vector<std::string>> readDirectory(const std::string& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return {lastError()};
  Outcome<std::vector<std::string>> read;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) read = {lastError()};
      break;
    }
    if (!isDotEntry(entry->d_name)) read.value.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return read;
}

}  // namespace quenvara
