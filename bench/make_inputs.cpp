// Writes the benchmark inputs, the same every time (a fixed-seed generator).
//
//   make_inputs DIR             the input files, into DIR
//   make_inputs --fill DIR N    N items with digest-like names, into the store directory DIR
//   make_inputs --fill-long DIR N  N empty items with names of 255 bytes (the longest a file system
//                                  takes), numbered, into DIR
//
// The command stream comes twice: stream.txt as a user types it, and stream-floor.txt for the
// floor, where `get` and `delete` carry the item name (the key's digest) in place of the key. The
// digests come from the program's own key code, so the floor's puts and gets meet the same files.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "keys/cube_hash.h"
#include "keys/hex_key.h"

namespace {

// splitmix64: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// count hexadecimal digits, the first one not 0, so the key text has exactly count/2 bytes.
std::string hexWord(Random& random, std::size_t count) {
  std::string word(count, '0');
  for (char& c : word) c = HEX[random.below(16)];
  if (!word.empty()) word[0] = HEX[1 + random.below(15)];
  return word;
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_inputs: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct Streams {
  std::string user;
  std::string floor;
};

// count commands: put 30%, get 45%, delete 15%, unknown 5%, blank 4%, list 1%, over 200 keys.
Streams commandStream(std::size_t count, std::uint64_t seed) {
  Random random(seed);
  constexpr std::size_t KEY_COUNT = 200;
  std::vector<std::string> keys, digests;
  for (std::size_t k = 0; k < KEY_COUNT; ++k) {
    keys.push_back(hexWord(random, 16));
    digests.push_back(quenvara::cubeHash(quenvara::decodeHexKey(keys.back())));
  }
  constexpr std::array<std::string_view, 8> UNKNOWN = {"hello", "status", "PUT",  "Get",
                                                       "lst",   "quit",   "EXIT", "help"};
  Streams streams;
  auto both = [&](std::string_view text) {
    streams.user.append(text);
    streams.floor.append(text);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t roll = random.below(100);
    const std::size_t key = random.below(KEY_COUNT);
    if (roll < 30) {
      std::string content = "v";
      for (std::size_t n = 4 + random.below(17); n > 0; --n)
        content += ALNUM[random.below(ALNUM.size())];
      both("put " + digests[key] + " " + content + "\n");
    } else if (roll < 90) {
      const std::string_view command = roll < 75 ? "get " : "delete ";
      streams.user.append(command).append(keys[key]).append("\n");
      streams.floor.append(command).append(digests[key]).append("\n");
    } else if (roll < 95) {
      both(std::string(UNKNOWN[random.below(UNKNOWN.size())]) + "\n");
    } else if (roll < 99) {
      both(random.below(2) ? "\n" : "  \t \n");
    } else {
      both("list\n");
    }
  }
  return streams;
}

void makeInputs(const std::string& dir) {
  const Streams stream = commandStream(50'000, 1);
  writeFile(dir + "/stream.txt", stream.user);
  writeFile(dir + "/stream-floor.txt", stream.floor);
  writeFile(dir + "/lines-1k.txt", commandStream(1'000, 2).user);
  writeFile(dir + "/lines-1m.txt", commandStream(1'000'000, 2).user);

  Random random(3);
  const std::array<std::pair<const char*, std::size_t>, 3> keySizes = {
      {{"64k", 64 << 10}, {"1m", 1 << 20}, {"8m", 8 << 20}}};
  for (const auto& [label, bytes] : keySizes)
    writeFile(dir + "/key-" + label + ".txt", "get " + hexWord(random, 2 * bytes) + "\n");

  constexpr std::size_t LONG_LINE = 64 << 20;
  std::string line = "put big ";
  line.resize(LONG_LINE, 'c');
  writeFile(dir + "/line-64m-put.txt", line + "\n");
  line.assign(LONG_LINE, 'w');
  writeFile(dir + "/line-64m-word.txt", line + "\n");

  writeFile(dir + "/exit.txt", "exit\n");
  writeFile(dir + "/list.txt", "list\n");
}

void fillStore(const std::string& dir, std::size_t count) {
  Random random(4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = dir + "/" + hexWord(random, 65 + random.below(4));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1 || ::close(fd) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
}

void fillLongNames(const std::string& dir, std::size_t count) {
  std::string name(255, 'n');
  for (std::size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    name.replace(0, number.size(), number);
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    makeInputs(argv[1]);
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--fill-long") {
    fillLongNames(argv[2], std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--fill") {
    fillStore(argv[2], std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  std::fprintf(stderr, "usage: make_inputs DIR | make_inputs --fill[-long] DIR COUNT\n");
  return 2;
}
