// Decoding of the access key that the user types after `get` and `delete`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvara {

// The key text of a typed key word: the value of the word's leading run of hexadecimal digits
// ('0'-'9', 'a'-'f', 'A'-'F'), written in base 256 with the most significant byte first and no
// leading zero bytes. Whatever follows the run is ignored, and a word without a leading hexadecimal
// digit gives the empty key text. Total: never fails, for words of any length.
std::string decodeHexKey(std::string_view word);

// The size of decodeHexKey(word), found without decoding.
std::size_t decodedKeySize(std::string_view word);

}  // namespace quenvara
