// quenvara-key: makes access keys and shows the item name that a key opens.
//
// The console has no command that reveals the digest of a key, so an owner needs this tool to
// learn under which name to `put` an item that only their key can `get`. It is built from the very
// decodeHexKey and cubeHash that the console's get and delete use, so the two cannot disagree.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/text.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"

#ifndef QUENVARA_VERSION
#define QUENVARA_VERSION "unknown"
#endif

namespace quenvara {
namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::size_t KEY_BYTES = 32;  // 256 bits

constexpr std::string_view USAGE =
    "usage: quenvara-key new\n"
    "       quenvara-key name [KEY]\n"
    "       quenvara-key --help | --version\n"
    "\n"
    "  new         make a random 256-bit key; print it in hexadecimal on the first line\n"
    "              and the item name it opens on the second\n"
    "  name [KEY]  print the item name that `get KEY` and `delete KEY` open; without KEY,\n"
    "              read the key from the first line of standard input\n";

int usageError(std::string_view why) {
  std::cerr << "quenvara-key: " << why << "\n" << USAGE;
  return EXIT_USAGE;
}

int failure(std::string_view what) {
  std::cerr << "quenvara-key: " << what << "\n";
  return EXIT_FAILED;
}

std::string errnoText(int error) {
  return errorReason({error, std::system_category()});
}

// The words of text, split exactly as the console splits a command line, so that a key pasted
// here is the same word that `get` would have seen.
std::vector<std::string_view> consoleWords(std::string_view text) {
  SplitLine split = splitCommandLine(text);
  if (split.command.empty()) return {};
  std::vector<std::string_view> words{split.command};
  words.insert(words.end(), split.arguments.begin(), split.arguments.end());
  return words;
}

// Writes text to standard output and makes sure that it got there: a key that was never seen,
// or a name cut short, must not pass for success.
int writeOut(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return failure("cannot write standard output: " + errnoText(errno));
  return 0;
}

std::string itemNameOf(std::string_view keyWord) {
  return cubeHash(decodeHexKey(keyWord));
}

int newCommand() {
  unsigned char bytes[KEY_BYTES];
  std::size_t filled = 0;
  while (filled < KEY_BYTES) {
    ssize_t got = getrandom(bytes + filled, KEY_BYTES - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure("cannot get random bytes: " + errnoText(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += HEX[b >> 4];
    key += HEX[b & 0xf];
  }
  return writeOut(key + "\n" + itemNameOf(key) + "\n");
}

int nameCommand(std::string_view keyWord) {
  return writeOut(itemNameOf(keyWord) + "\n");
}

// Reads the key from the first line of standard input, so that it shows neither in the process
// list nor in the shell history.
int nameFromStandardInput() {
  std::string line;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) line += static_cast<char>(c);
  if (std::ferror(stdin)) return failure("cannot read standard input: " + errnoText(errno));
  std::vector<std::string_view> words = consoleWords(line);
  if (words.empty()) return failure("no key on the first line of standard input");
  if (words.size() > 1) return failure("the first line of standard input holds more than one word");
  return nameCommand(words.front());
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usageError("no command given");
  std::string_view command = args[0];
  std::size_t extra = args.size() - 1;
  if (command == "--help" && extra == 0) return writeOut(std::string(USAGE));
  if (command == "--version" && extra == 0) return writeOut("quenvara-key " QUENVARA_VERSION "\n");
  if (command == "new" && extra == 0) return newCommand();
  if (command == "name" && extra == 0) return nameFromStandardInput();
  if (command == "name" && extra == 1) {
    // A key is one word, as the console would see it after get or delete.
    std::vector<std::string_view> words = consoleWords(args[1]);
    if (words.size() != 1 || words.front() != args[1])
      return usageError("a key is one word without white space");
    return nameCommand(args[1]);
  }
  if (command == "--help" || command == "--version" || command == "new" || command == "name")
    return usageError("too many arguments");
  return usageError("unknown command '" + std::string(command) + "'");
}

}  // namespace
}  // namespace quenvara

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quenvara::run(args);
}
