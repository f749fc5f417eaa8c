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

// How the key number is written in base 6. The digits, and so the digest, are the same either way;
// the time and the memory are not.
enum class Base6Way {
  // The tree of bignum/base6_tree.h where the number is long enough for it to pay and the memory
  // the process may still use covers its need (treeFitsMemory in keys/key_memory.h); GMP's
  // conversion, within the bound that get and delete checked before they started, otherwise.
  BY_MEMORY_LEFT,
  // GMP's conversion, whatever the length.
  GMP,
  // The tree where it pays, whatever memory is left.
  TREE,
};

// The digest of keyText: 65 to 68 lower-case hexadecimal digits, no prefix, no leading zeros.
// Each byte is a character code 0..255. Total: the empty text has the identity cube's digest.
std::string cubeHash(std::string_view keyText, Base6Way way = Base6Way::BY_MEMORY_LEFT);

// The same digest, appended to out (an item's path, say) without a text of its own.
void appendCubeHash(std::string_view keyText, std::string& out,
                    Base6Way way = Base6Way::BY_MEMORY_LEFT);

}  // namespace quenvara
