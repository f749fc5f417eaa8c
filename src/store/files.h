// The store's only contact with the file system. Each operation reports failure as an errno value
// (0 for success), so that handlers can answer with the system's own reason.
//
// Writers hold an exclusive flock on the item's own file while they truncate and write it, and
// readers a shared one while they read, so no session ever sees a mix of two writes or half of one.
// The lock lasts only for the operation; there is no lock file and no temporary file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenvara {

// True only for an existing entry that is not a directory, following symbolic links. A path that
// cannot be inspected counts as absent.
bool itemExists(const std::string& path);

// Creates or truncates the file, writes all of content, closes it.
int writeWholeFile(const std::string& path, std::string_view content);

// Reads the whole file into content. ENOENT means the file is gone (or was never a file).
int readWholeFile(const std::string& path, std::string& content);

int removeFile(const std::string& path);

// Every entry name of the directory, "." and ".." included, in the order the file system yields
// them, read completely. Names are appended to arena, each followed by a NUL; returns the count.
int readDirectory(const std::string& path, std::string& arena, std::size_t& count);

// The system's reason text for an errno value.
std::string errorReason(int error);

}  // namespace quenvara
