// Whole dialogues run in-process: the program's own command loop, from input lines to the exact
// replies and the files left in a temporary store directory. The end-to-end suites prove the
// wiring of the real binary and its fixed store; these rows are the behaviour, fast.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "console/console.h"
#include "frontend/command_loop.h"
#include "store/item_path.h"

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

  // Every plain file of the store with its content; anything else shows as its kind.
  Files files() const {
    Files found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      const std::string name = entry.path().filename();
      if (entry.is_symlink() || !entry.is_regular_file()) {
        found[name] = "<not a file>";
        continue;
      }
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      found[name] = content.str();
    }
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
  EXPECT_EQ(lines({R"(Error: cannot write item "a": No such file or directory)", "Item not found.",
                   "Okay.",
                   "Error: cannot list the store \"" + directory_ +
                       "/missing/\": No such file or directory",
                   "Goodbye."}),
            run("put a b\nget abc\ndelete abc\nlist\n", missing));
}

}  // namespace
}  // namespace quenvara
