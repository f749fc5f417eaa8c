// The store's only contact with the file system. Failures come back as the system's own error
// code, so that handlers can answer with its reason; values come back whole.
//
// Writers hold an exclusive flock on the item's own file while they truncate and write it, and
// readers a shared one while they read, so no session ever sees a mix of two writes or half of one.
// The lock lasts only for the operation; there is no lock file and no temporary file.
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

// True only for an existing entry that is not a directory, following symbolic links. A path that
// cannot be inspected counts as absent.
bool itemExists(const std::string& path);

// Creates or truncates the file, writes all of content, closes it.
std::error_code writeWholeFile(const std::string& path, std::string_view content);

// The whole content of the file. ENOENT means the file is gone (or was never a file).
Outcome<std::string> readWholeFile(const std::string& path);

std::error_code removeFile(const std::string& path);

// The name of every entry of the directory but "." and "..", in the order the file system yields
// them, read completely.
Outcome<std::vector<std::string>> readDirectory(const std::string& path);

}  // namespace quenvara
