#include "console/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quenvara {
namespace {

constexpr char32_t ESCAPED_BYTE_BASE = 0xDC00;

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

constexpr std::array<std::string_view, 32> CONTROL_NAMES = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isAsciiDigit(char32_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

char32_t decodeCodePoint(std::string_view text, std::size_t& pos) {
  const auto byteAt = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The ranges of well-formed sequences: the second byte's range depends on the lead byte, which
  // is what excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  bool valid =
      length != 0 && pos + length <= text.size() && isContinuation(byteAt(pos + 1), low, high);
  for (std::size_t i = 2; valid && i < length; ++i) valid = isContinuation(byteAt(pos + i));
  if (!valid) {
    ++pos;
    return ESCAPED_BYTE_BASE + lead;
  }
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byteAt(pos + i) & 0x3F);
  pos += length;
  return value;
}

bool isWhiteSpace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Whether the code point at pos is white space; advances pos past it. ASCII, nearly all of what
// is typed, needs no decoding.
inline bool whiteSpaceAt(std::string_view line, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(line[pos]);
  if (byte < 0x80) {
    ++pos;
    return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
  }
  return isWhiteSpace(decodeCodePoint(line, pos));
}

// The end of the run of printable ASCII and DEL (0x21 to 0x7F) from pos, or a point before it,
// eight bytes at a time: a long word (a key, a content) is nearly all such bytes. A byte b is one
// when its top bit is clear and b + 0x5F sets it; below 0x80 that sum carries into no other byte,
// and a block with any byte of 0x80 or more stops here anyway.
std::size_t skipAsciiWordBytes(std::string_view line, std::size_t pos) {
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080u;
  constexpr std::uint64_t TO_TOP = 0x5F5F5F5F5F5F5F5Fu;
  while (line.size() - pos >= sizeof(std::uint64_t)) {
    std::uint64_t block;
    std::memcpy(&block, line.data() + pos, sizeof block);
    if (((block | ~(block + TO_TOP)) & TOP_BITS) != 0) break;
    pos += sizeof block;
  }
  return pos;
}

}  // namespace

void splitCommandLine(std::string_view line, SplitLine& out) {
  out.command = {};
  out.arguments.clear();
  bool first = true;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    if (whiteSpaceAt(line, pos)) continue;
    std::size_t end = skipAsciiWordBytes(line, pos);
    while (end < line.size()) {
      // Printable ASCII and DEL, nearly all of a typed word, are word characters as they stand.
      if (static_cast<unsigned char>(line[end]) - 0x21u < 0x5Fu) {
        ++end;
        continue;
      }
      std::size_t next = end;
      if (whiteSpaceAt(line, next)) break;
      end = next;
    }
    pos = end;
    const std::string_view word = line.substr(start, end - start);
    if (first) {
      out.command = word;
      first = false;
    } else {
      out.arguments.push_back(word);
    }
  }
}

SplitLine splitCommandLine(std::string_view line) {
  SplitLine out;
  splitCommandLine(line, out);
  return out;
}

std::string quoteString(std::string_view text) {
  std::string quoted;
  // Most text is printable ASCII, one byte each, between the two quotes.
  quoted.reserve(text.size() + 2);
  quoted += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decodeCodePoint(text, pos);
    std::size_t peek = pos;
    const char32_t next = pos < text.size() ? decodeCodePoint(text, peek) : 0;
    const bool hasNext = pos < text.size();
    if (c == '"') {
      quoted += "\\\"";
    } else if (c == '\\') {
      quoted += "\\\\";
    } else if (c >= 0x20 && c <= 0x7E) {
      quoted += static_cast<char>(c);
    } else if (c == 0x7F) {
      quoted += "\\DEL";
    } else if (c > 0x7F) {
      quoted += '\\';
      quoted += std::to_string(static_cast<std::uint32_t>(c));
      if (hasNext && isAsciiDigit(next)) quoted += "\\&";
    } else {
      quoted += '\\';
      quoted += CONTROL_NAMES[c];
      if (c == 0x0E && hasNext && next == 'H') quoted += "\\&";
    }
  }
  quoted += '"';
  return quoted;
}

std::string errorReason(std::error_code error) {
  return error.message();
}

}  // namespace quenvara
