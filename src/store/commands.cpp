#include "store/commands.h"

#include <cerrno>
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

// How often get and delete look an item up again after a stale handle, which says only that the
// file they had found was removed or replaced (by another host), not which.
constexpr int STALE_ROUNDS = 4;

bool isStale(std::error_code error) {
  return error == std::error_code(ESTALE, std::system_category());
}

// Runs a get's or a delete's attempt again while it fails with a stale handle; returns the last
// attempt's error, none once one has answered.
template <typename Attempt>
std::error_code againWhileStale(Attempt attempt) {
  std::error_code error;
  for (int round = 0; round <= STALE_ROUNDS; ++round)
    if (!isStale(error = attempt())) break;
  return error;
}

// What get and delete find at the item's path: its kind (ABSENT for a directory too), or why it
// could not be looked at.
Outcome<EntryKind> lookUpItem(const std::string& path, const Store& store) {
  Outcome<EntryKind> looked = entryKind(path);
  if (!looked.error && !itemExists(looked.value)) {
    // An item looks absent, too, in a store that is not there (a network file system that is not
    // mounted, a directory removed): that is reported, never taken for an absent item.
    looked.error = checkDirectory(store.directory());
    looked.value = EntryKind::ABSENT;
  }
  return looked;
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
  if (std::error_code error = writeWholeFile(store.directory(), path, arguments[1]))
    return replyError(console, "cannot write item ", store.fileNameOf(path), error);
  console.replyLine("Okay.");
}

void getCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("get what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  if (!keyFitsMemory(arguments[0])) return console.replyLine(KEY_TOO_LONG_REPLY);
  const std::string path = store.keyPath(arguments[0]);
  const std::error_code error = againWhileStale([&]() -> std::error_code {
    const Outcome<std::string> read = readWholeFile(path);
    if (!read.error) {
      console.write(read.value);
      console.write("\n");
      return {};
    }
    if (read.error != std::errc::no_such_file_or_directory) return read.error;
    // An item looks absent, too, in a store that is not there.
    if (std::error_code missing = checkDirectory(store.directory())) return missing;
    console.replyLine("Item not found.");
    return {};
  });
  if (error) replyError(console, "cannot read item ", store.fileNameOf(path), error);
}

void deleteCommand(Words arguments, const Store& store, Console& console) {
  if (arguments.empty()) return console.replyLine("delete what, dude?");
  if (arguments.size() > 1) return console.replyLine(TOO_MANY);
  if (!keyFitsMemory(arguments[0])) return console.replyLine(KEY_TOO_LONG_REPLY);
  const std::string path = store.keyPath(arguments[0]);
  const std::error_code error = againWhileStale([&]() -> std::error_code {
    const Outcome<EntryKind> looked = lookUpItem(path, store);
    if (looked.error) return looked.error;
    if (looked.value != EntryKind::ABSENT) {
      const std::error_code removed = removeFile(store.directory(), path);
      // Another session or host removed it first, which leaves it absent as asked.
      if (removed && removed != std::errc::no_such_file_or_directory) return removed;
    }
    console.replyLine("Okay.");
    return {};
  });
  if (error) replyError(console, "cannot delete item ", store.fileNameOf(path), error);
}

void listCommand(Words /*arguments*/, const Store& store, Console& console) {
  writeListing(store.directory(), console);
}

}  // namespace quenvara
