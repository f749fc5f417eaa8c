// Whole sessions against a real, private store, with an in-memory model of the store as the oracle.
//
// The input is a session's standard input. It runs through the program's own session loop, with
// memory files for standard input and output, on an emptied store; then every reply is compared
// with what the model says (after put, get returns the content; after delete, the item is absent;
// list shows exactly the items, in any order; refused names and names too long for the file system
// get their error lines), and the store on disk with the model's items. A mismatch traps.
//
// Runs only where /home is the throw-away tmpfs of tests/in-store-ns.sh: it empties the store
// before every input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "frontend/command_loop.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"
#include "store/item_path.h"

namespace {

// File names are appended to this directly, so it has to end in a slash.
const std::string STORE(quenvara::storeDirectory);
// Counted in bytes, not characters, after the slashes are removed: 255 is stored, 256 gets the
// error line.
constexpr std::size_t NAME_MAX_BYTES = 255;
// Indexed by code point, so the order matters: 0x1B is entry 27, ESC.
const char* const ASCII_CONTROLS[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                      "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                      "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
// Both are created once, at start-up, and reused: each input must truncate and rewind them.
int inputFd = -1;
int outputFd = -1;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Takes the fifth field of a mountinfo line as the mount point, and the first two after " - " as
// type and source. In "36 35 0:31 / /home rw - tmpfs quenvara-test-home rw" these are /home, tmpfs
// and quenvara-test-home. A file that cannot be read gives false, so the fuzzer refuses to run.
bool homeIsPrivate() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // The number of optional fields before the separator varies, so type and source can only be
    // found from it.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream before(line.substr(0, separator)), after(line.substr(separator + 3));
    std::string field, mountPoint, type, source;
    for (int i = 0; i < 5 && before >> field; ++i) mountPoint = field;
    after >> type >> source;
    if (mountPoint == "/home" && type == "tmpfs" && source == "quenvara-test-home") return true;
  }
  return false;
}

// Hidden files count as items too; the names come in the order of the directory, unsorted.
std::vector<std::string> storeNames() {
  DIR* directory = opendir(STORE.c_str());
  check(directory != nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(directory);
  return names;
}

std::string readFile(int fd) {
  // Reading starts at the descriptor's own offset, which writing the replies has left at the end.
  check(lseek(fd, 0, SEEK_SET) == 0);
  std::string content;
  char buffer[1 << 16];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    check(got > 0);
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

// One expected reply: a line, or a list reply (its names in any order).
struct Reply {
  // Not explicit, so that push_back({text}) can build a reply.
  Reply(std::string text) : line(std::move(text)) {}
  explicit Reply(std::vector<std::string> listed) : listing(true), names(std::move(listed)) {}

  std::string line;
  bool listing = false;
  std::vector<std::string> names;
};

// Splitting, decoding, quoting and hashing are the program's own, so the model is independent only
// in how commands change the items and which reply each one gets.
class Model {
 public:
  // A last line without a line feed still runs, and a final line feed adds no empty line. The word
  // exit ends the session even with arguments: "list\nexit now\nlist" gives the welcome, one
  // listing and the goodbye.
  std::vector<Reply> session(std::string_view input) {
    std::vector<Reply> replies{{"Welcome to Quenvara"}};
    for (std::size_t pos = 0; pos < input.size();) {
      const std::size_t feed = input.find('\n', pos);
      const std::string_view line =
          input.substr(pos, feed == std::string_view::npos ? feed : feed - pos);
      pos = feed == std::string_view::npos ? input.size() : feed + 1;
      const quenvara::SplitLine split = quenvara::splitCommandLine(line);
      if (split.command == "exit") break;
      command(split.command, split.arguments, replies);
    }
    replies.push_back({"Goodbye."});
    return replies;
  }

  const std::map<std::string, std::string>& items() const { return items_; }

 private:
  // Words match by exact case, so "PUT" is unknown. A blank line gets no reply at all.
  void command(std::string_view word, const std::vector<std::string_view>& args,
               std::vector<Reply>& replies) {
    if (word.empty()) return;
    if (word == "put") {
      if (args.size() != 2)
        return replies.push_back({args.empty()       ? "put where, dude?"
                                  : args.size() == 1 ? "put what, dude?"
                                                     : "you are doing it wrong."});
      return replies.push_back({put(args[0], args[1])});
    }
    if (word == "get" || word == "delete") {
      if (args.size() != 1)
        return replies.push_back(
            {args.empty() ? std::string(word) + " what, dude?" : "you are doing it wrong."});
      // The argument is a hexadecimal key, whereas put takes the item name itself: get finds what
      // put stored only if that name was the key's digest.
      const std::string name = quenvara::cubeHash(quenvara::decodeHexKey(args[0]));
      const auto item = items_.find(name);
      if (word == "delete") {
        if (item != items_.end()) items_.erase(item);
        // The same reply whether or not the item existed.
        return replies.push_back({"Okay."});
      }
      return replies.push_back({item == items_.end() ? "Item not found." : item->second});
    }
    // Arguments to list are ignored.
    if (word == "list") {
      std::vector<std::string> names;
      for (const auto& item : items_) names.push_back(item.first);
      return replies.push_back(Reply(std::move(names)));
    }
    replies.push_back({"Mmhhhh... I like curry! But what is " + quenvara::quoteString(word) + "?"});
  }

  // The order of the checks decides which error a bad name gets: forbidden characters first, then
  // an empty name, then the dots, then the length. Slashes are dropped, so "a/b" and "ab" are one
  // item, and "../" is refused as "..".
  std::string put(std::string_view name, std::string_view content) {
    const std::string refused =
        "Error: cannot store an item named " + quenvara::quoteString(name) + ": ";
    std::string stripped;
    std::copy_if(name.begin(), name.end(), std::back_inserter(stripped),
                 [](char c) { return c != '/'; });
    for (std::size_t pos = 0; pos < name.size();) {
      // Moves pos past the character; the first forbidden one decides the message.
      const char32_t c = quenvara::decodeCodePoint(name, pos);
      if (c < 0x20) return refused + "a name cannot hold the character " + ASCII_CONTROLS[c];
      if (c == 0x7F) return refused + "a name cannot hold the character DEL";
      if (c >= 0x80 && c <= 0x9F) {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        return refused + "a name cannot hold the character " + code;
      }
      // A lone byte 0x80 to 0x9F, which decodes to U+DC80 to U+DC9F.
      if (c >= 0xDC80 && c <= 0xDC9F) {
        char code[8];
        // U+DC85 stands for the byte 0x85 and is shown as "0x85".
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(c - 0xDC00));
        return refused + "a name cannot hold the byte " + code;
      }
    }
    if (stripped.empty()) return refused + "the name is empty once every \"/\" is removed";
    if (stripped == "." || stripped == "..") return refused + "\".\" and \"..\" are not item names";
    // This error quotes the name without its slashes, while the refusals above quote it as typed.
    if (stripped.size() > NAME_MAX_BYTES)
      return "Error: cannot write item " + quenvara::quoteString(stripped) + ": File name too long";
    items_[stripped] = content;
    return "Okay.";
  }

  std::map<std::string, std::string> items_;
};

void checkReplies(std::string_view output, const std::vector<Reply>& expected) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < output.size();) {
    const std::size_t feed = output.find('\n', pos);
    // Without this check, substr would accept an unfinished last line.
    check(feed != std::string_view::npos);  // every reply ends with a line feed
    lines.push_back(output.substr(pos, feed - pos));
    pos = feed + 1;
  }
  std::size_t at = 0;
  for (const Reply& reply : expected) {
    if (!reply.listing) {
      check(at < lines.size() && lines[at++] == reply.line);
      continue;
    }
    check(at < lines.size() &&
          lines[at++] == std::to_string(reply.names.size()) + " items in database:");
    // Must come before the iterators below, which would otherwise run past the end of lines.
    check(lines.size() - at >= reply.names.size());
    std::vector<std::string> shown(
        lines.begin() + static_cast<std::ptrdiff_t>(at),
        lines.begin() + static_cast<std::ptrdiff_t>(at + reply.names.size()));
    std::sort(shown.begin(), shown.end());
    check(shown == reply.names);  // the model's names are sorted already
    at += reply.names.size();
  }
  // Output beyond the expected replies is a mismatch too.
  check(at == lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Checked before any input runs, because each input starts by deleting everything in the store.
  if (!homeIsPrivate()) {
    std::fputs(
        "session fuzzer: refusing to run: /home is not the private tmpfs of "
        "tests/in-store-ns.sh (run it through that script)\n",
        stderr);
    std::exit(1);
  }
  inputFd = memfd_create("session-input", 0);
  outputFd = memfd_create("session-output", 0);
  check(inputFd >= 0 && outputFd >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The names are all collected first, so the directory does not change while it is being read.
  for (const std::string& name : storeNames()) check(unlink((STORE + name).c_str()) == 0);
  check(ftruncate(inputFd, 0) == 0 && ftruncate(outputFd, 0) == 0);
  // pwrite leaves the offset alone, and truncating does not reset it, hence the seeks below.
  check(pwrite(inputFd, data, size, 0) == static_cast<ssize_t>(size));
  check(lseek(inputFd, 0, SEEK_SET) == 0 && lseek(outputFd, 0, SEEK_SET) == 0);

  int status;
  {
    // Reader and console live only in this block, so both are gone before the output is read back.
    quenvara::LineReader input(inputFd);
    quenvara::Console console(outputFd);
    status = quenvara::runSession(input, quenvara::Store(STORE), console);
  }
  // Refused names and unknown commands must not change the status, nor must input that ends
  // without exit.
  check(status == 0);

  // Starts empty for each input, like the store.
  Model model;
  const std::vector<Reply> expected =
      model.session(std::string_view(reinterpret_cast<const char*>(data), size));
  checkReplies(readFile(outputFd), expected);

  // The store on disk holds exactly the model's items.
  std::vector<std::string> names = storeNames();
  // Names in a directory are distinct, so equal counts plus finding each name in the model prove
  // the two sets equal.
  check(names.size() == model.items().size());
  for (const std::string& name : names) {
    const auto item = model.items().find(name);
    check(item != model.items().end());
    const int file = open((STORE + name).c_str(), O_RDONLY | O_CLOEXEC);
    check(file >= 0);
    // Byte for byte: a line feed added to the content would trap.
    check(readFile(file) == item->second);
    close(file);
  }
  return 0;
}
