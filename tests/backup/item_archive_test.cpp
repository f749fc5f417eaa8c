// The archive form of a store, in-process: what goes in comes out byte for byte, and no damage to
// an archive, wherever it falls, passes for a whole one. A damaged archive may be refused or may
// still yield exactly the items that were written (a changed byte of padding changes nothing);
// it may never yield anything else.
#include "backup/item_archive.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvara::backup {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

int memoryFile(std::string_view bytes) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string archiveOf(const Items& items) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  {
    ArchiveWriter writer(fd, 1700000000);
    for (const auto& [name, content] : items) EXPECT_EQ("", writer.add(name, content)) << name;
    EXPECT_EQ("", writer.finish());
  }
  std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::pread(fd, bytes.data(), bytes.size(), 0));
  ::close(fd);
  return bytes;
}

struct Read {
  std::string error;
  Items items;
};

Read readBack(std::string_view bytes) {
  const int fd = memoryFile(bytes);
  Read read;
  read.error = readArchive(fd, [&](const ArchiveItem& item) {
    read.items.emplace_back(std::string(item.name), std::string(item.content));
    return std::string();
  });
  ::close(fd);
  return read;
}

const Items ODD_ITEMS = {
    {"plain", "hello"},
    {"n\xff\xfe bytes", std::string("\0\xff\n\r\x1b[2J", 8)},
    {"caf\xc3\xa9", ""},
    {std::string(255, 'l'), std::string(70000, 'x')},
    {"...", "a"},
    {".hidden", "b"},
    {"quenvara-backup", "the closing entry's folder name is an item name like any other"},
};

TEST(ItemArchive, NamesAndContentsComeBackByteForByte) {
  const Read read = readBack(archiveOf(ODD_ITEMS));
  EXPECT_EQ("", read.error);
  EXPECT_EQ(ODD_ITEMS, read.items);
  EXPECT_EQ("", readBack(archiveOf({})).error);
}

TEST(ItemArchive, NoChangedByteAndNoCutPassesForAnotherArchive) {
  // Small enough to try every byte; headers, pax records, contents, padding and the end.
  const Items items = {{"a", "first"}, {"b\xff", std::string(700, 'y')}, {"c", ""}};
  const std::string whole = archiveOf(items);
  ASSERT_EQ(items, readBack(whole).items);
  std::size_t refused = 0;
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    const Read read = readBack(damaged);
    if (!read.error.empty()) {
      ++refused;
      continue;
    }
    ASSERT_EQ(items, read.items) << "a changed byte at " << at << " passed";
  }
  // Most bytes are headers, records and contents: a test that refused nothing would be broken.
  EXPECT_GT(refused, whole.size() / 4);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const Read read = readBack(std::string_view(whole).substr(0, length));
    if (read.error.empty()) {
      ASSERT_EQ(items, read.items) << "cut at " << length;
    }
  }
}

TEST(ItemArchive, RefusesWhatNoBackupHolds) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string says;
  };
  const std::string twice = archiveOf({{"a", "1"}, {"a", "2"}});
  const std::string badName = archiveOf({{"x\x1b", "1"}});
  const std::string slash = archiveOf({{"d/x", "1"}});
  const std::string dot = archiveOf({{"..", "1"}});
  const std::vector<Case> cases = {
      {"no archive", "not an archive at all, just text", "not a readable archive"},
      {"a name twice", twice, "the name comes twice"},
      {"a control character", badName, "cannot hold the character ESC"},
      {"a slash", slash, "a name with \"/\" is no item"},
      {"a dot entry", dot, "are not item names"},
  };
  for (const Case& c : cases) {
    const Read read = readBack(c.bytes);
    EXPECT_NE(std::string::npos, read.error.find(c.says)) << c.what << ": " << read.error;
  }
}

TEST(ItemArchive, StopsAtTheFirstRefusalOfTheVisitor) {
  const int fd = memoryFile(archiveOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  std::vector<std::string> seen;
  const std::string error = readArchive(fd, [&](const ArchiveItem& item) {
    seen.emplace_back(item.name);
    return seen.size() == 2 ? std::string("enough") : std::string();
  });
  ::close(fd);
  EXPECT_EQ("enough", error);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), seen);
}

}  // namespace
}  // namespace quenvara::backup
