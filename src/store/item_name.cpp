#include "store/item_name.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "console/text.h"
#include "store/item_path.h"

namespace quenvara {
namespace {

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
  std::size_t pos = 0;
  // Eight bytes at a time while all are printable ASCII (0x20 to 0x7E), as nearly every name is:
  // none has its top bit set, each reaches it when 0x60 is added, and none when 1 is.
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080u;
  for (; name.size() - pos >= sizeof(std::uint64_t); pos += sizeof(std::uint64_t)) {
    std::uint64_t block;
    std::memcpy(&block, name.data() + pos, sizeof block);
    if ((block & TOP_BITS) != 0 || ((block + 0x6060606060606060u) & TOP_BITS) != TOP_BITS ||
        ((block + 0x0101010101010101u) & TOP_BITS) != 0)
      break;
  }
  while (pos < name.size()) {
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

}  // namespace

std::string refusedNameReason(std::string_view name, std::string_view fileName) {
  if (std::optional<char32_t> control = firstControl(name))
    return "a name cannot hold " + controlName(*control);
  if (fileName.empty()) return "the name is empty once every \"/\" is removed";
  if (isDotEntry(fileName)) return "\".\" and \"..\" are not item names";
  return {};
}

}  // namespace quenvara
