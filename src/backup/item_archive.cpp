/*
 * Writes and reads the archive through libarchive, with nettle for the digests. ArchiveWriter
 * sends items and the closing entry alike through addEntry, which attaches the digest, while add
 * alone counts, so finish can state the number of items. readArchive takes the entries in order,
 * holds one content in memory at a time, and hands an item to visit only after its digest, name
 * and uniqueness have been checked. Both sides build the closing text with endContent and the
 * digest with entryDigest, so a change to either function makes existing archives unreadable.
 */
#include "backup/item_archive.h"

#include <archive_entry.h>
#include <nettle/sha2.h>

#include <cerrno>
#include <memory>
#include <new>
#include <unordered_set>

#include "console/text.h"
#include "store/item_name.h"

namespace quenvara::backup {
namespace {

constexpr std::string_view END_FORMAT = "quenvara-backup 1\nitems ";

// For 3 items this gives "quenvara-backup 1", a line break, "items 3" and a final line break. The
// reader compares the whole text, so any other first line is refused too.
std::string endContent(std::size_t items) {
  std::string content(END_FORMAT);
  content.append(std::to_string(items)).push_back('\n');
  return content;
}

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

struct ReaderDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

// libarchive's words for its last failure; it has none for an archive that simply stops.
std::string libraryError(struct archive* archive) {
  const char* text = archive_error_string(archive);
  if (text != nullptr) return text;
  // Without a text the code is tried as an errno, and with neither the archive is taken to have
  // stopped short.
  if (archive_errno(archive) != 0)
    return errorReason({archive_errno(archive), std::system_category()});
  return "the archive is cut short or damaged";
}

// The digest that the entry carries, or empty if it carries none. The writer gives it once; a
// second record (another tool's form of the same attribute) must agree.
bool carriedDigest(archive_entry* entry, std::string& digest) {
  digest.clear();
  // The entry keeps its own position in the attribute list, so the walk has to be set to the start
  // first.
  archive_entry_xattr_reset(entry);
  const char* name;
  const void* value;
  std::size_t size;
  while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
    if (name == nullptr || DIGEST_ATTRIBUTE != name) continue;
    const std::string_view found(static_cast<const char*>(value), size);
    if (!digest.empty() && digest != found) return false;
    digest.assign(found);
  }
  return !digest.empty();
}

}  // namespace

std::string entryDigest(std::string_view name, std::string_view content) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  // Without the separator, "ab" with content "c" and "a" with content "bc" would hash the same
  // bytes. It marks where the name ends, as long as the name itself holds no NUL.
  const std::uint8_t separator = 0;
  sha256_update(&context, 1, &separator);
  sha256_update(&context, content.size(), reinterpret_cast<const std::uint8_t*>(content.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    // High half first: 0xA7 becomes "a7", and the 32 bytes give 64 characters.
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

// A constructor has no text to return, so a failure is kept in openError_ and comes back from the
// first addEntry.
ArchiveWriter::ArchiveWriter(int fd, std::time_t time)
    : archive_(archive_write_new()), time_(time) {
  if (archive_ == nullptr) {
    openError_ = "out of memory";
    return;
  }
  // pax: any name length and any bytes in names. hdrcharset=BINARY stores names as the bytes they
  // are, never converted through the locale; one form of the digest record is enough.
  if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "hdrcharset=BINARY,xattrheader=SCHILY") != ARCHIVE_OK ||
      archive_write_open_fd(archive_, fd) != ARCHIVE_OK)
    openError_ = libraryError(archive_);
}

ArchiveWriter::~ArchiveWriter() {
  if (archive_ != nullptr) archive_write_free(archive_);
}

std::string ArchiveWriter::failure(std::string_view what) {
  // A failed write of the descriptor keeps its errno; libarchive's own text is only "Write error".
  const int error = archive_errno(archive_);
  // libarchive uses EILSEQ and EINVAL for its own format and usage errors and a negative code for
  // the rest, so for those its text says more than the errno would.
  if (error > 0 && error != EILSEQ && error != EINVAL)
    return std::string(what) + ": " + errorReason({error, std::system_category()});
  return std::string(what) + ": " + libraryError(archive_);
}

std::string ArchiveWriter::addEntry(std::string_view name, std::string_view content) {
  if (!openError_.empty()) return "cannot start the archive: " + openError_;
  Entry entry(archive_entry_new());
  if (!entry) return "out of memory";
  // The name as bytes: std::string_view need not end in NUL.
  const std::string path(name);
  archive_entry_copy_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  // The tar header comes before the content and states its length, so the size must be set before
  // the header is written.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(entry.get(), time_, 0);
  const std::string digest = entryDigest(name, content);
  archive_entry_xattr_add_entry(entry.get(), DIGEST_ATTRIBUTE.data(), digest.data(), digest.size());
  // A warning counts as a failure too, since an entry stored otherwise than asked might not match
  // its digest.
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
    return failure("cannot write the archive");
  // One call may take only part of the content, so the view shrinks by what was written. A result
  // of 0 is a failure, or the loop would never end.
  while (!content.empty()) {
    const la_ssize_t written = archive_write_data(archive_, content.data(), content.size());
    if (written <= 0) return failure("cannot write the archive");
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string ArchiveWriter::add(std::string_view name, std::string_view content) {
  std::string error = addEntry(name, content);
  // The closing entry goes through addEntry directly and is not counted here.
  if (error.empty()) ++items_;
  return error;
}

std::string ArchiveWriter::finish() {
  // To be called once, after the last add, as the count is fixed here. An empty store still gets a
  // closing entry, with "items 0".
  if (std::string error = addEntry(END_ENTRY, endContent(items_)); !error.empty()) return error;
  // Writes the end-of-archive blocks and the last, padded record.
  if (archive_write_close(archive_) != ARCHIVE_OK) return failure("cannot write the archive");
  return {};
}

// The views given to visit point into the current entry and the reused content buffer, so a
// visitor must copy whatever it keeps beyond the call.
std::string readArchive(int fd, const std::function<std::string(const ArchiveItem&)>& visit) {
  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) return "out of memory";
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return "not a readable archive: " + libraryError(reader.get());
  std::unordered_set<std::string> seen;
  std::string content;
  std::string digest;
  // index numbers the entries from 1 for the messages; seen.size() is the count of items accepted
  // so far.
  for (std::size_t index = 1;; ++index) {
    archive_entry* entry = nullptr;
    // The good end is the return after the closing entry, so reaching the end of the archive here
    // means that entry is absent. Warnings are refused like errors.
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
      return "the archive ends after " + std::to_string(seen.size()) +
             " items without its closing entry: it was cut short";
    if (status != ARCHIVE_OK)
      return "entry " + std::to_string(index) + ": " + libraryError(reader.get());
    const char* path = archive_entry_pathname(entry);
    const std::string_view name = path == nullptr ? std::string_view() : path;
    const std::string where = "entry " + std::to_string(index) + " (" + quoteString(name) + ")";
    if (archive_entry_filetype(entry) != AE_IFREG) return where + ": not a regular file";
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
      return where + ": no size";
    try {
      // The size comes from the header and may be absurd, so a failed allocation becomes a refusal
      // of this entry.
      content.resize(static_cast<std::size_t>(archive_entry_size(entry)));
    } catch (const std::bad_alloc&) {
      return where + ": too large to hold in memory";
    } catch (const std::length_error&) {
      return where + ": too large to hold in memory";
    }
    std::size_t filled = 0;
    while (filled < content.size()) {
      const la_ssize_t got =
          archive_read_data(reader.get(), content.data() + filled, content.size() - filled);
      // Reads may be short and are added up. No more data before the stated size is reached means
      // the content was cut.
      if (got < 0) return where + ": " + libraryError(reader.get());
      if (got == 0) return where + ": its content ends early";
      filled += static_cast<std::size_t>(got);
    }
    if (!carriedDigest(entry, digest))
      return where + ": no digest; not an archive of a Quenvara store";
    // Done before the name is acted on, so the closing entry has to pass it as well.
    if (digest != entryDigest(name, content))
      return where + ": its name or content does not match its digest: the archive is damaged";
    // Tested before the checks on item names, because END_ENTRY holds a "/" itself and would be
    // refused there.
    if (name == END_ENTRY) {
      if (content != endContent(seen.size()))
        return where + ": the count of items does not match the archive";
      // Anything after the closing entry was not written with it.
      if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_EOF)
        return "entries follow the closing entry";
      return {};
    }
    if (name.find('/') != std::string_view::npos) return where + ": a name with \"/\" is no item";
    if (const std::string reason = refusedNameReason(name, name); !reason.empty())
      return where + ": " + reason;
    // A second entry of the same name would overwrite the first on restore and make the count
    // ambiguous, so it ends the reading.
    if (!seen.emplace(name).second) return where + ": the name comes twice";
    if (std::string error = visit({name, content}); !error.empty()) return error;
  }
}

}  // namespace quenvara::backup
