#include "store/commands.h"

#include <string>

#include "console/text.h"
#include "keys/key_memory.h"
#include "store/files.h"
#include "store/item_name.h"
#include "store/listing.h"

namespace quenvara {
namespace {

constexpr std::string_view TOO_MANY = "you are doing it wrong.";

void replyError(Console& console, std::string_view what, std::string_view name,
                std::error_code error) {
  std::string line = "Error: ";
  line.append(what).append(quoteString(name)).append(": ").append(errorReason(error));
  console.replyLine(line);
}

}  // namespace

void putCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("put where, dude?");
  if (arguments.size() == 1) return console.replyLine("put what, dude?");
  if (arguments.size() > 2) return console.replyLine(TOO_MANY);
  const std::string_view name = arguments[0];
  const std::string path = store.itemPath(name);
  if (const std::string reason = refusedNameReason(name, store.fileNameOf(path)); !reason.empty()) {
    console.replyLine("Error: cannot store an item named " + quoteString(name) + ": " + reason);
    return;
  }
  if (std::error_code error = writeWholeFile(path, arguments[1]))
    return replyError(console, "cannot write item ", store.fileNameOf(path), error);
  console.replyLine("Okay.");
}

void getCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("get what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  if (!keyFitsMemory(arguments[0])) return console.replyLine(KEY_TOO_LONG_REPLY);
  const std::string path = store.keyPath(arguments[0]);
  const Outcome<EntryKind> looked = entryKind(path);
  if (looked.error)
    return replyError(console, "cannot read item ", store.fileNameOf(path), looked.error);
  const EntryKind kind = looked.value;
  if (!itemExists(kind)) {
    // An item looks absent, too, in a store that is not there (a network file system that is not
    // mounted, a directory removed): that is reported, never taken for an absent item.
    if (std::error_code error = checkDirectory(store.directory()))
      return replyError(console, "cannot read item ", store.fileNameOf(path), error);
    return console.replyLine("Item not found.");
  }
  // A FIFO, socket or device is never opened: it could block, or never end.
  if (kind == EntryKind::OTHER)
    return replyError(console, "cannot read item ", store.fileNameOf(path), StoreError::NOT_A_FILE);
  const Outcome<std::string> read = readWholeFile(path);
  if (read.error) {
    // Gone since the existence test (or removed by another host), or not yet whole (a put that
    // created it has not finished): absent, as if the test had come a moment later or earlier.
    if (isGone(read.error)) return console.replyLine("Item not found.");
    return replyError(console, "cannot read item ", store.fileNameOf(path), read.error);
  }
  console.write(read.value);
  console.write("\n");
}

void deleteCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("delete what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  if (!keyFitsMemory(arguments[0])) return console.replyLine(KEY_TOO_LONG_REPLY);
  const std::string path = store.keyPath(arguments[0]);
  const Outcome<EntryKind> looked = entryKind(path);
  if (looked.error)
    return replyError(console, "cannot delete item ", store.fileNameOf(path), looked.error);
  if (!itemExists(looked.value)) {
    if (std::error_code error = checkDirectory(store.directory()))
      return replyError(console, "cannot delete item ", store.fileNameOf(path), error);
  } else {
    // Another session or host removed it first, which leaves it absent as asked.
    std::error_code error = removeFile(path);
    if (error && !isGone(error))
      return replyError(console, "cannot delete item ", store.fileNameOf(path), error);
  }
  console.replyLine("Okay.");
}

void listCommand(Words /*arguments*/, const Store& store, Console& console) {
  writeListing(store.directory(), console);
}

}  // namespace quenvara
