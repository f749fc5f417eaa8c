// The four store commands. Each answers with its own reply lines: usage lines for a wrong number
// of words, one "Error: " line when a file operation fails (never "Okay." after it), and the
// session goes on either way.
#pragma once

#include <string>
#include <string_view>

#include "frontend/console.h"

namespace quenvara {

// The path of the item that a typed key opens: the item named by the digest of the decoded key.
std::string keyPath(std::string_view accessKey);

// put NAME CONTENT: stores CONTENT, byte for byte, as the item NAME (with every "/" removed).
void putCommand(Words arguments, Console& console);
// get KEY: prints the item that KEY opens, then a line feed.
void getCommand(Words arguments, Console& console);
// delete KEY: removes the item that KEY opens; an absent item is no error.
void deleteCommand(Words arguments, Console& console);
// list: the number of items, then every item name, in the file system's order.
void listCommand(Words arguments, Console& console);

}  // namespace quenvara
