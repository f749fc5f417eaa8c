// Splitting and quoting of console text, checked against a plain reading of their rules.
//
// The input is one line of any bytes. Splitting must give exactly the maximal runs of characters
// that are not white space, each one a view of the line's own bytes; quoting must give printable
// ASCII between two double quotes that reads back to the very bytes it quoted, so that different
// texts always quote differently. A mismatch traps, so that wrong answers count as crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/text.h"
#include "reference.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Well-formed UTF-8 by its definition (shortest form, no surrogates, at most U+10FFFF); any other
// byte stands alone for U+DC00 plus its value.
CodePoint referenceDecode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(pos);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 1) return {lead, 1};
  if (length != 0 && pos + length <= text.size()) {
    char32_t value = lead & (0x7Fu >> length);
    bool continued = true;
    for (std::size_t i = 1; i < length; ++i) {
      continued = continued && (byte(pos + i) & 0xC0) == 0x80;
      value = value << 6 | (byte(pos + i) & 0x3Fu);
    }
    constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (continued && value >= SHORTEST[length] && value <= 0x10FFFF &&
        (value < 0xD800 || value > 0xDFFF))
      return {value, length};
  }
  return {0xDC00 + lead, 1};
}

bool referenceWhiteSpace(char32_t c) {
  for (char32_t space : quenvara::reference::WHITE_SPACE)
    if (c == space) return true;
  return false;
}

void checkSplitting(std::string_view line) {
  // The words by the rule: maximal runs of code points that are not white space.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool inWord = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const CodePoint c = referenceDecode(line, pos);
    std::size_t probe = pos;
    check(quenvara::decodeCodePoint(line, probe) == c.value && probe == pos + c.length);
    check(quenvara::isWhiteSpace(c.value) == referenceWhiteSpace(c.value));
    if (referenceWhiteSpace(c.value)) {
      if (inWord) words.push_back(line.substr(start, pos - start));
      inWord = false;
    } else if (!inWord) {
      start = pos;
      inWord = true;
    }
    pos += c.length;
  }
  if (inWord) words.push_back(line.substr(start));

  const quenvara::SplitLine split = quenvara::splitCommandLine(line);
  check(split.command == (words.empty() ? std::string_view() : words[0]));
  check(split.arguments.size() == (words.empty() ? 0 : words.size() - 1));
  for (std::size_t i = 0; i < split.arguments.size(); ++i) {
    const std::string_view word = split.arguments[i];
    // Not only equal bytes: the very bytes of the line, at the same place.
    check(!word.empty() && word.data() == words[i + 1].data() &&
          word.size() == words[i + 1].size());
  }
  if (!words.empty()) check(split.command.data() == words[0].data());
}

// Reads a quoted text back into the bytes it stands for; traps on anything the quoting rules
// cannot have written.
std::string unquote(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  constexpr std::string_view NAMES[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "",
                                        "",    "",    "",    "",    "",    "",    "SO",  "SI",
                                        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                        "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  constexpr std::string_view LETTERS = "abtnvfr";  // U+0007 to U+000D
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    check(c >= 0x20 && c <= 0x7E && c != '"');
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    check(i + 1 < body.size());
    const std::string_view rest = body.substr(i + 1);
    if (rest[0] == '"' || rest[0] == '\\') {
      out += rest[0];
      i += 2;
    } else if (rest[0] == '&') {
      i += 2;
    } else if (rest[0] >= '0' && rest[0] <= '9') {
      check(rest[0] != '0');
      std::size_t digits = 0;
      std::uint64_t value = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 8)
        value = value * 10 + static_cast<std::uint64_t>(rest[digits++] - '0');
      check(value > 0x7F && value <= 0x10FFFF);
      if (value >= 0xDC80 && value <= 0xDCFF) {
        out += static_cast<char>(value - 0xDC00);  // a byte outside UTF-8
      } else {
        check(value < 0xD800 || value > 0xDFFF);
        out += quenvara::reference::utf8(static_cast<char32_t>(value));
      }
      i += 1 + digits;
    } else if (rest.starts_with("DEL")) {
      out += '\x7F';
      i += 4;
    } else if (std::size_t letter = LETTERS.find(rest[0]); letter != std::string_view::npos) {
      out += static_cast<char>(0x07 + letter);
      i += 2;
    } else {
      // The longest name that fits: "\SOH" is SOH; SO before an H is written "\SO\&H".
      std::size_t found = 0, length = 0;
      for (std::size_t code = 0; code < 32; ++code) {
        if (!NAMES[code].empty() && rest.starts_with(NAMES[code]) && NAMES[code].size() > length) {
          found = code;
          length = NAMES[code].size();
        }
      }
      check(length > 0);
      out += static_cast<char>(found);
      i += 1 + length;
    }
  }
  return out;
}

void checkQuoting(std::string_view text) {
  const std::string quoted = quenvara::quoteString(text);
  check(unquote(quoted) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkSplitting(input);
  checkQuoting(input);
  // Two texts at once: equal quotes only for equal texts.
  const std::string_view first = input.substr(0, size / 2), second = input.substr(size / 2);
  check((quenvara::quoteString(first) == quenvara::quoteString(second)) == (first == second));
  return 0;
}
