#include "store/commands.h"

#include <cerrno>

#include "frontend/text.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"
#include "store/files.h"
#include "store/item_path.h"

namespace quenvara {
namespace {

constexpr std::string_view TOO_MANY = "you are doing it wrong.";

void replyError(Console& console, std::string_view what, std::string_view name, int error) {
  std::string line = "Error: ";
  line.append(what).append(quoteString(name)).append(": ").append(errorReason(error));
  console.replyLine(line);
}

std::string_view fileNameOf(std::string_view path) {
  return path.substr(storeDirectory.size());
}

// Why the name typed as name, stored as fileName, can never be an item; empty when it can. Such
// names would write the store directory itself, its parent, or (for a NUL, which ends the path at
// the system call) a different file.
std::string_view refusedNameReason(std::string_view name, std::string_view fileName) {
  if (name.find('\0') != std::string_view::npos) return "a name cannot hold the character NUL";
  if (fileName.empty()) return "the name is empty once every \"/\" is removed";
  if (fileName == "." || fileName == "..") return "\".\" and \"..\" are not item names";
  return {};
}

}  // namespace

std::string keyPath(std::string_view accessKey) {
  return itemPath(cubeHash(decodeHexKey(accessKey)));
}

void putCommand(Words arguments, Console& console) {
  if (arguments.empty()) return console.replyLine("put where, dude?");
  if (arguments.size() == 1) return console.replyLine("put what, dude?");
  if (arguments.size() > 2) return console.replyLine(TOO_MANY);
  const std::string_view name = arguments[0];
  const std::string path = itemPath(name);
  if (std::string_view reason = refusedNameReason(name, fileNameOf(path)); !reason.empty()) {
    console.replyLine("Error: cannot store an item named " + quoteString(name) + ": " +
                      std::string(reason));
    return;
  }
  if (int error = writeWholeFile(path, arguments[1]))
    return replyError(console, "cannot write item ", fileNameOf(path), error);
  console.replyLine("Okay.");
}

void getCommand(Words arguments, Console& console) {
  if (arguments.empty()) return console.replyLine("get what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  const std::string path = keyPath(arguments[0]);
  if (!itemExists(path)) return console.replyLine("Item not found.");
  std::string content;
  if (int error = readWholeFile(path, content)) {
    // Gone since the existence test: absent, as if the test had come a moment later.
    if (error == ENOENT) return console.replyLine("Item not found.");
    return replyError(console, "cannot read item ", fileNameOf(path), error);
  }
  console.write(content);
  console.write("\n");
}

void deleteCommand(Words arguments, Console& console) {
  if (arguments.empty()) return console.replyLine("delete what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  const std::string path = keyPath(arguments[0]);
  if (itemExists(path)) {
    // ENOENT: another session removed it first, which leaves it absent as asked.
    if (int error = removeFile(path); error != 0 && error != ENOENT)
      return replyError(console, "cannot delete item ", fileNameOf(path), error);
  }
  console.replyLine("Okay.");
}

void listCommand(Words /*arguments*/, Console& console) {
  const std::string directory = itemPath("");
  std::string arena;
  std::size_t count = 0;
  if (int error = readDirectory(directory, arena, count))
    return replyError(console, "cannot list the store ", directory, error);
  std::vector<std::string_view> entries;
  entries.reserve(count);
  for (std::size_t start = 0; start < arena.size();) {
    const std::size_t end = arena.find('\0', start);
    entries.push_back(std::string_view(arena).substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string_view> names = dropDotEntries(entries);
  console.replyLine(std::to_string(names.size()) + " items in database:");
  for (std::string_view name : names) console.replyLine(name);
}

}  // namespace quenvara
