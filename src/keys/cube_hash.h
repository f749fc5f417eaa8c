// The map from key text to item name. It is no one-way hash: a cube solver turns an item name back
// into a key text that opens it, so a name must be kept as close as its key.
//
// The key text, read as a number in base 256 with its first byte least significant, is written in
// base 6; each base-6 digit picks a face turn, the most significant digit's turn acting first on
// the solved cube. The final state, read as 48 digits in base 48 (position 1 least significant,
// each value less one), is the digest number, written in lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace quenvara {

// The digest of keyText: 65 to 68 lower-case hexadecimal digits, no prefix, no leading zeros.
// Each byte is a character code 0..255. Total: the empty text has the identity cube's digest.
std::string cubeHash(std::string_view keyText);

}  // namespace quenvara
