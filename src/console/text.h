// Console text: decoding, the split of a line into words, and the quoting of text for replies.
//
// Input is UTF-8 whatever the locale. A byte that is not part of a valid UTF-8 sequence (overlong
// forms, encoded surrogates and values above U+10FFFF included) is kept and stands for the code
// point U+DC00 plus its value, so no input byte is ever dropped or replaced. Words are views into
// the line they come from, so they keep the user's bytes exactly. Everything here is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenvara {

// The code point that starts at text[pos]; advances pos past it.
// REQUIRES: pos < text.size().
char32_t decodeCodePoint(std::string_view text, std::size_t& pos);

// U+0009 to U+000D and the space separators (Unicode category Zs); nothing else.
bool isWhiteSpace(char32_t c);

struct SplitLine {
  std::string_view command;  // empty when the line has no words
  std::vector<std::string_view> arguments;
};

// Cuts line into words at white space. Fills out, reusing its storage; the views point into line.
void splitCommandLine(std::string_view line, SplitLine& out);
SplitLine splitCommandLine(std::string_view line);

// text in double quotes, escaped so that the result is printable ASCII on one line.
std::string quoteString(std::string_view text);

// The reply to get or delete with a key that the session has not the memory to decode and hash.
inline constexpr std::string_view KEY_TOO_LONG_REPLY =
    "Error: the key is too long for this session's memory";

// The system's own words for an error ("No space left on device"), as every reply, and
// quenvara-key's messages, give the reason for a failure.
std::string errorReason(std::error_code error);

}  // namespace quenvara
