#include "store/commands.h"

#include <string>
#include <vector>

#include "console/text.h"
#include "store/files.h"

namespace quenvara {
namespace {

constexpr std::string_view TOO_MANY = "you are doing it wrong.";

void replyError(Console& console, std::string_view what, std::string_view name,
                std::error_code error) {
  std::string line = "Error: ";
  line.append(what).append(quoteString(name)).append(": ").append(errorReason(error));
  console.replyLine(line);
}

// Why the name typed as name, stored as fileName, can never be an item; empty when it can. Such
// names would write the store directory itself, its parent, or (for a NUL, which ends the path at
// the system call) a different file.
std::string_view refusedNameReason(std::string_view name, std::string_view fileName) {
  if (name.find('\0') != std::string_view::npos) return "a name cannot hold the character NUL";
  if (fileName.empty()) return "the name is empty once every \"/\" is removed";
  if (isDotEntry(fileName)) return "\".\" and \"..\" are not item names";
  return {};
}

}  // namespace

void putCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("put where, dude?");
  if (arguments.size() == 1) return console.replyLine("put what, dude?");
  if (arguments.size() > 2) return console.replyLine(TOO_MANY);
  const std::string_view name = arguments[0];
  const std::string path = store.itemPath(name);
  if (std::string_view reason = refusedNameReason(name, store.fileNameOf(path)); !reason.empty()) {
    console.replyLine("Error: cannot store an item named " + quoteString(name) + ": " +
                      std::string(reason));
    return;
  }
  if (std::error_code error = writeWholeFile(path, arguments[1]))
    return replyError(console, "cannot write item ", store.fileNameOf(path), error);
  console.replyLine("Okay.");
}

void getCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("get what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  const std::string path = store.keyPath(arguments[0]);
  if (!itemExists(path)) return console.replyLine("Item not found.");
  const Outcome<std::string> read = readWholeFile(path);
  if (read.error) {
    // Gone since the existence test: absent, as if the test had come a moment later.
    if (read.error == std::errc::no_such_file_or_directory)
      return console.replyLine("Item not found.");
    return replyError(console, "cannot read item ", store.fileNameOf(path), read.error);
  }
  console.write(read.value);
  console.write("\n");
}

void deleteCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("delete what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  const std::string path = store.keyPath(arguments[0]);
  if (itemExists(path)) {
    // ENOENT: another session removed it first, which leaves it absent as asked.
    std::error_code error = removeFile(path);
    if (error && error != std::errc::no_such_file_or_directory)
      return replyError(console, "cannot delete item ", store.fileNameOf(path), error);
  }
  console.replyLine("Okay.");
}

void listCommand(Words /*arguments*/, const Store& store, Console& console) {
  const std::string& directory = store.directory();
  const Outcome<std::vector<std::string>> names = readDirectory(directory);
  if (names.error) return replyError(console, "cannot list the store ", directory, names.error);
  console.replyLine(std::to_string(names.value.size()) + " items in database:");
  for (const std::string& name : names.value) console.replyLine(name);
}

}  // namespace quenvara
