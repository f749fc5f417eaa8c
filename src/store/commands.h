// The four store commands. Each answers with its own reply lines: usage lines for a wrong number
// of words, one "Error: " line when a file operation fails (never "Okay." after it), and the
// session goes on either way.
#pragma once

#include "console/console.h"
#include "store/item_path.h"

namespace quenvara {

// put NAME CONTENT: stores CONTENT, byte for byte, as the item NAME (with every "/" removed).
void putCommand(Words arguments, const Store& store, Console& console);
// get KEY: prints the item that KEY opens, then a line feed.
void getCommand(Words arguments, const Store& store, Console& console);
// delete KEY: removes the item that KEY opens; an absent item is no error.
void deleteCommand(Words arguments, const Store& store, Console& console);
// list: the number of items, then every item name, in the file system's order.
void listCommand(Words arguments, const Store& store, Console& console);

}  // namespace quenvara
