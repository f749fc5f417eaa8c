#include "frontend/command_table.h"

#include "console/text.h"
#include "store/commands.h"

namespace quenvara {

void exitCommand(Words /*arguments*/, const Store& /*store*/, Console& console) {
  console.replyLine("Goodbye.");
  console.endSession();
}

void emptyCommand(Words /*arguments*/, const Store& /*store*/, Console& /*console*/) {}

const std::array<CommandEntry, 6> COMMANDS = {{
    {"put", putCommand},
    {"get", getCommand},
    {"list", listCommand},
    {"", emptyCommand},
    {"exit", exitCommand},
    {"delete", deleteCommand},
}};

void dispatchCommand(CommandTable table, std::string_view word, Words arguments, const Store& store,
                     Console& console) {
  for (const CommandEntry& entry : table)
    if (entry.word == word) return entry.handler(arguments, store, console);
  // In pieces: a command word may be as long as a line, and need not be copied once more. Quoted
  // first, so that a word too long to quote leaves no half line behind.
  const std::string quoted = quoteString(word);
  console.write("Mmhhhh... I like curry! But what is ");
  console.write(quoted);
  console.replyLine("?");
}

}  // namespace quenvara
