// The command table, the dispatcher and the front end's own two commands.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"
#include "store/item_path.h"

namespace quenvara {

// Carries out one command: writes its replies and reads or changes the store. It is given the
// argument words only, never the command word.
using CommandHandler = void (*)(Words arguments, const Store& store, Console& console);

struct CommandEntry {
  std::string_view word;
  CommandHandler handler;
};

using CommandTable = std::span<const CommandEntry>;

// Writes "Goodbye." and ends the session with status 0; the loop reads no further input.
void exitCommand(Words arguments, const Store& store, Console& console);
// The handler of a line without words: does nothing.
void emptyCommand(Words arguments, const Store& store, Console& console);

// The program's commands, in the order they are matched. The empty word is a blank line's.
extern const std::array<CommandEntry, 6> COMMANDS;

// Calls the handler of the first entry whose word equals word exactly (same bytes, so same code
// points: no case folding, no abbreviation), or answers the unknown-command line.
void dispatchCommand(CommandTable table, std::string_view word, Words arguments, const Store& store,
                     Console& console);

}  // namespace quenvara
