// Whole dialogues run in-process: the program's own command loop, from input lines to the exact
// replies and the files left in a temporary store directory. The end-to-end suites prove the
// wiring of the real binary and its fixed store; these rows are the behaviour, fast.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "frontend/command_loop.h"
#include "store/item_name.h"
#include "store/item_path.h"
#include "store/staging.h"

namespace quenvara {
namespace {

using Files = std::map<std::string, std::string>;

// The digest that the key word abc opens, and the one of every word that decodes to no key bytes.
constexpr std::string_view ABC =
    "96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90";
constexpr std::string_view SOLVED =
    "10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230";

class Dialogue : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenvara-dialogue-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string path(std::string_view name) const { return directory_ + "/" + std::string(name); }

  // The replies to input, from the first command's to "Goodbye." or the last one.
  std::string run(std::string_view input, const Store& store) {
    const int in = ::memfd_create("input", MFD_CLOEXEC);
    const int out = ::memfd_create("output", MFD_CLOEXEC);
    EXPECT_EQ(static_cast<ssize_t>(input.size()), ::write(in, input.data(), input.size()));
    ::lseek(in, 0, SEEK_SET);
    {
      LineReader reader(in);
      Console console(out);
      EXPECT_EQ(0, commandLoop(reader, store, console));
    }
    std::string output(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
    EXPECT_EQ(static_cast<ssize_t>(output.size()), ::pread(out, output.data(), output.size(), 0));
    ::close(in);
    ::close(out);
    return output;
  }
  std::string run(std::string_view input) { return run(input, Store(directory_)); }

  static std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Every plain file of the store with its content; anything else shows as its kind.
  Files files() const {
    Files found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      const std::string name = entry.path().filename();
      if (entry.is_symlink() || !entry.is_regular_file()) {
        found[name] = "<not a file>";
        continue;
      }
      found[name] = contentOf(entry.path());
    }
    return found;
  }

  // The names in the store, whatever their kind (a dangling link included).
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_))
      found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string directory_;
};

std::string lines(std::initializer_list<std::string_view> replies) {
  std::string text;
  for (std::string_view reply : replies) text.append(reply).push_back('\n');
  return text;
}

TEST_F(Dialogue, RepliesAndFilesAfter) {
  const std::string abc(ABC);
  const struct {
    const char* name;
    std::string input, output;
    Files after;
  } CASES[] = {
      {"usage replies change nothing",
       "put\nput note\nput a b c\nget\nget k1 k2\ndelete\ndelete k1 k2\n",
       lines({"put where, dude?", "put what, dude?", "you are doing it wrong.", "get what, dude?",
              "you are doing it wrong.", "delete what, dude?", "you are doing it wrong.",
              "Goodbye."}),
       {}},
      {"unknown words are quoted, blank lines say nothing",
       "hello\n\n \t\r\nEXIT\nexits\n\xc3\xa9"
       "1\n\x1bx\n",
       lines({R"(Mmhhhh... I like curry! But what is "hello"?)",
              R"(Mmhhhh... I like curry! But what is "EXIT"?)",
              R"(Mmhhhh... I like curry! But what is "exits"?)",
              R"(Mmhhhh... I like curry! But what is "\233\&1"?)",
              R"(Mmhhhh... I like curry! But what is "\ESCx"?)", "Goodbye."}),
       {}},
      {"put, list, get, delete by key",
       "put " + abc + " hello\nlist\nget abc\nget ABC-old\ndelete abc\ndelete abc\nget abc\nlist\n",
       lines({"Okay.", "1 items in database:", ABC, "hello", "hello", "Okay.", "Okay.",
              "Item not found.", "0 items in database:", "Goodbye."}),
       {}},
      {"put replaces, drops slashes, stores bytes as typed",
       "put a hello\nput a hi\n  put   x/y   z\xff\xc3\xa9  \r\nput /b/ c\n",
       lines({"Okay.", "Okay.", "Okay.", "Okay.", "Goodbye."}),
       {{"a", "hi"}, {"xy", "z\xff\xc3\xa9"}, {"b", "c"}}},
      {"exit ends the session and nothing after it is read",
       "exit now please\nput a b\n",
       lines({"Goodbye."}),
       {}},
      {"a last line without a line feed is carried out",
       "put a b",
       lines({"Okay.", "Goodbye."}),
       {{"a", "b"}}},
      {"names that can never be items are refused",
       "put / x\nput .. x\nput . x\nput a\xc3\xa9 x\n",
       lines(
           {R"(Error: cannot store an item named "/": the name is empty once every "/" is removed)",
            R"(Error: cannot store an item named "..": "." and ".." are not item names)",
            R"(Error: cannot store an item named ".": "." and ".." are not item names)", "Okay.",
            "Goodbye."}),
       {{"a\xc3\xa9", "x"}}},
      {"words without a hexadecimal digit open the solved cube's item",
       "put " + std::string(SOLVED) + " s\nget xyz\nget 0x12\nget 000\n",
       lines({"Okay.", "s", "s", "s", "Goodbye."}),
       {{std::string(SOLVED), "s"}}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
    EXPECT_EQ(c.output, run(c.input));
    EXPECT_EQ(c.after, files());
  }
}

TEST_F(Dialogue, FailingFileOperationsAnswerOneErrorLine) {
  // A directory where an item file is expected, at a name and at a digest.
  std::filesystem::create_directory(path("d"));
  std::filesystem::create_directory(path(ABC));
  EXPECT_EQ(lines({R"(Error: cannot write item "d": Is a directory)", "Item not found.", "Okay.",
                   "Goodbye."}),
            run("put d x\nget abc\ndelete abc\n"));
  EXPECT_EQ((Files{{"d", "<not a file>"}, {std::string(ABC), "<not a file>"}}), files());

  // No store directory at all: every command says so and the session goes on.
  const Store missing(directory_ + "/missing");
  EXPECT_EQ(
      lines({R"(Error: cannot write item "a": No such file or directory)",
             "Error: cannot read item \"" + std::string(ABC) + "\": No such file or directory",
             "Error: cannot delete item \"" + std::string(ABC) + "\": No such file or directory",
             "Error: cannot list the store \"" + directory_ +
                 "/missing/\": No such file or directory",
             "Goodbye."}),
      run("put a b\nget abc\ndelete abc\nlist\n", missing));
}

// Control characters in a name would reach the terminal of whoever lists the store.
TEST_F(Dialogue, NamesWithControlCharactersAreRefused) {
  const struct {
    std::string name, quoted, character;
  } CASES[] = {
      {"a\x1b[2Jb", R"(a\ESC[2Jb)", "the character ESC"},
      {"bell\x07", R"(bell\a)", "the character BEL"},
      // Past the first eight bytes, which are checked eight at a time.
      {"abcdefghijk\x07", R"(abcdefghijk\a)", "the character BEL"},
      {"0123456789abcdef\x7f", R"(0123456789abcdef\DEL)", "the character DEL"},
      {"del\x7f", R"(del\DEL)", "the character DEL"},
      {"nel\xc2\x85", R"(nel\133)", "the character U+0085"},
      {"csi\xc2\x9b"
       "2J",
       R"(csi\155\&2J)", "the character U+009B"},
      {"\x1c\x1f", R"(\FS\US)", "the character FS"},
      // Not UTF-8: a terminal with an 8-bit character set takes them for C1 controls.
      {"lone\x85", R"(lone\56453)", "the byte 0x85"},
      {"csi\x9b"
       "2J",
       R"(csi\56475\&2J)", "the byte 0x9B"},
      {"\x80", R"(\56448)", "the byte 0x80"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(lines({"Error: cannot store an item named \"" + c.quoted + "\": a name cannot hold " +
                         c.character,
                     "Goodbye."}),
              run("put " + c.name + " x\n"));
    EXPECT_EQ(Files{}, files());
  }
  // U+00A0 is white space, so it never reaches a name; U+00E9 and the other bytes outside UTF-8
  // (0xA0 to 0xFF alone) are names.
  EXPECT_EQ(lines({"you are doing it wrong.", "Okay.", "Okay.", "Goodbye."}),
            run("put a\xc2\xa0"
                "b x\nput \xc3\xa9t\xc3\xa9 x\nput \xff\xa0\xc3 y\n"));
  EXPECT_EQ((Files{{"\xc3\xa9t\xc3\xa9", "x"}, {"\xff\xa0\xc3", "y"}}), files());
}

// What others place in the store is never written through, and never makes a command wait: put
// replaces a symbolic link, a FIFO or a socket with the item (the entry itself, never what it
// points to), and get answers at once. get follows a link to a regular file, as the existence test
// does.
TEST_F(Dialogue, EntriesThatAreNotFilesAnswerAtOnce) {
  const std::string outside = directory_ + "-outside";
  const std::string abc(ABC);
  const std::string unreadable = "Error: cannot read item \"" + abc + "\": not a regular file";
  const struct {
    const char* kind;
    std::function<void(const std::string&)> make;
    std::string get;
    bool removed = true;  // by delete; a dangling link counts as absent and stays
  } CASES[] = {
      {"link to a file outside",
       [&](const std::string& at) { ::symlink(outside.c_str(), at.c_str()); }, "outside"},
      {"dangling link", [](const std::string& at) { ::symlink("/nonexistent/x", at.c_str()); },
       "Item not found.", false},
      {"FIFO", [](const std::string& at) { ::mkfifo(at.c_str(), 0600); }, unreadable},
      {"socket", [](const std::string& at) { ::mknod(at.c_str(), S_IFSOCK | 0600, 0); },
       unreadable},
      {"link to /dev/zero", [](const std::string& at) { ::symlink("/dev/zero", at.c_str()); },
       unreadable},
      // A second name of a file outside the store: the other name keeps the old content.
      {"hard link", [&](const std::string& at) { ::link(outside.c_str(), at.c_str()); }, "outside"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
    { std::ofstream(outside) << "outside"; }
    c.make(path("n"));
    c.make(path(abc));
    EXPECT_EQ(lines({"Okay.", c.get, "Okay.", "Goodbye."}), run("put n x\nget abc\ndelete abc\n"));
    // The entry at the digest is removed (a link itself, never its target), the other is the item.
    Files left{{"n", "x"}};
    if (!c.removed) left[abc] = "<not a file>";
    EXPECT_EQ(left, files());
    EXPECT_EQ("outside", contentOf(outside));
  }
  std::filesystem::remove(outside);
}

// Nothing of a put's staging file is ever an item: list passes over it, however old; put refuses
// every name that could be taken for one; and list removes a staging file that a killed put left an
// hour ago, never a newer one, which a put may still be writing.
TEST_F(Dialogue, StagingFilesAreNeverItems) {
  const std::string fresh = std::string(STAGING_PREFIX) + "0123456789abcdef";
  const std::string stale = std::string(STAGING_PREFIX) + "fedcba9876543210";
  { std::ofstream(path(fresh)) << "half a"; }
  { std::ofstream(path(stale)) << "half b"; }
  const auto hourAgo = std::filesystem::file_time_type::clock::now() - LEFTOVER_AGE;
  std::filesystem::last_write_time(path(stale), hourAgo - std::chrono::seconds(5));
  std::filesystem::last_write_time(path(fresh), hourAgo + std::chrono::seconds(60));
  EXPECT_EQ(lines({"Okay.", "1 items in database:", "a", "1 items in database:", "a",
                   R"(Error: cannot store an item named ".quenvara-put\SOH": a name cannot hold )"
                   R"(the character SOH)",
                   "Goodbye."}),
            run("put a x\nlist\nlist\nput " + std::string(STAGING_PREFIX) + " y\n"));
  EXPECT_EQ((Files{{"a", "x"}, {fresh, "half a"}}), files());
  EXPECT_FALSE(refusedNameReason(fresh, fresh).empty());
  EXPECT_TRUE(isStagingName(newStagingName().data()));
}

}  // namespace
}  // namespace quenvara
