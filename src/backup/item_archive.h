// The archive form of a store: a POSIX pax archive (tar) that any tar reads, one regular-file
// entry per item, named by the item's name and holding its content, byte for byte, then one
// closing entry.
//
// tar itself checks only its headers, and an archive cut short at the end of an entry reads as a
// whole, shorter one. So every entry carries the SHA-256 of its name, a NUL byte and its content
// (the extended attribute user.quenvara.sha256, a pax record), and the closing entry, named
// END_ENTRY, says how many items come before it. A reader that checks both tells a whole archive
// from a cut or damaged one, wherever the damage lies.
#pragma once

#include <archive.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace quenvara::backup {

// Holds a "/", which no item name can: it never stands for an item.
inline constexpr std::string_view END_ENTRY = "quenvara-backup/end";
inline constexpr std::string_view DIGEST_ATTRIBUTE = "user.quenvara.sha256";

// SHA-256 of name, a NUL byte and content, in lower-case hexadecimal.
std::string entryDigest(std::string_view name, std::string_view content);

// Writes an archive to a descriptor it does not own. Each call returns an empty text on success,
// otherwise why it failed; after a failure the archive is unusable.
class ArchiveWriter {
 public:
  // Every entry is stamped with time (the items' own times are not kept).
  ArchiveWriter(int fd, std::time_t time);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  std::string add(std::string_view name, std::string_view content);
  // The closing entry and the end of the archive, written out.
  std::string finish();

 private:
  std::string addEntry(std::string_view name, std::string_view content);
  std::string failure(std::string_view what);

  struct archive* archive_;
  std::time_t time_;
  std::size_t items_ = 0;
  std::string openError_;
};

struct ArchiveItem {
  std::string_view name;
  std::string_view content;
};

// Reads an archive from fd (from its current offset; gzip, xz and the other common compressions
// are undone) and hands each item, checked, to visit in archive order. Stops at the first entry
// that fails a check, or the first non-empty text that visit returns, and returns that reason;
// an empty text once the closing entry has been read and matched. Checked: each entry is a
// regular file whose name put would accept, named once, whose digest matches; the closing entry
// comes last and counts the items exactly.
std::string readArchive(int fd, const std::function<std::string(const ArchiveItem&)>& visit);

}  // namespace quenvara::backup
