#include "store/commands.h"

#include <optional>
#include <string>

#include "console/text.h"
#include "keys/key_memory.h"
#include "store/files.h"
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

// The ASCII names of the C0 control characters, by code.
constexpr std::string_view C0_NAMES[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Lone bytes 0x80 to 0x9F, which are not UTF-8, decode to these code points (text.h).
constexpr char32_t LONE_C1_FIRST = 0xDC80, LONE_C1_LAST = 0xDC9F;

// The first control character of name (C0, DEL or C1, as decoded code points, or a lone byte 0x80
// to 0x9F, which a terminal set to an 8-bit character set takes for a C1 control), or none. list
// prints names raw, so such a name could drive the terminal of whoever lists the store.
std::optional<char32_t> firstControl(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const auto byte = static_cast<unsigned char>(name[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++pos;
      continue;
    }
    const char32_t c = decodeCodePoint(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= LONE_C1_FIRST && c <= LONE_C1_LAST)) return c;
  }
  return std::nullopt;
}

std::string controlName(char32_t c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  if (c < 0x20) return "the character " + std::string(C0_NAMES[c]);
  if (c == 0x7F) return "the character DEL";
  if (c >= LONE_C1_FIRST) return std::string("the byte 0x") + HEX[(c >> 4) & 0xF] + HEX[c & 0xF];
  return std::string("the character U+00") + HEX[(c >> 4) & 0xF] + HEX[c & 0xF];
}

// Why the name typed as name, stored as fileName, can never be an item; empty when it can. Such
// names would write the store directory itself, its parent, a different file (a NUL ends the path
// at the system call), or send control sequences to the terminals of those who list the store.
std::string refusedNameReason(std::string_view name, std::string_view fileName) {
  if (std::optional<char32_t> control = firstControl(name))
    return "a name cannot hold " + controlName(*control);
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
  const EntryKind kind = entryKind(path);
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
    // Gone since the existence test (or removed by another host): absent, as if the test had
    // come a moment later.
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
  if (!itemExists(entryKind(path))) {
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
