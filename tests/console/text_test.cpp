/*
 * Checks how a command line is cut into words, how text is quoted for a reply, and how UTF-8 is
 * decoded one code point at a time. One rule runs through the three: a byte outside valid UTF-8
 * counts as a single unit, U+DC00 plus the byte, and is never dropped or merged with its
 * neighbours. So similar malformed sequences appear in the tables for each. Tables of literal
 * cases are backed by sweeps over whole ranges and by seeded random lines, whose expected results
 * the tests build themselves. The literals in the tables carry the sv suffix, which keeps an
 * embedded NUL inside the text.
 */
#include "console/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"

namespace quenvara {
namespace {

using namespace std::string_view_literals;

using reference::printable;
using reference::utf8;
using reference::WHITE_SPACE;

// Separators in other standards, or once, that are ordinary characters here.
constexpr char32_t NOT_WHITE_SPACE[] = {0x0085, 0x2028, 0x2029, 0x001C, 0x001D, 0x001E,
                                        0x001F, 0x0000, 0x0008, 0x000E, 0x007F, 0x180E,
                                        0x200B, 0x2060, 0xFEFF, 0x3001, 0x00A1, 0x1FFF};

// Compares words by content, wherever the views point. Callers pass temporaries such as s + s;
// these live until the call returns, so views into them stay valid for both comparisons.
void expectSplit(std::string_view line, std::string_view command,
                 const std::vector<std::string_view>& arguments) {
  // Both checks below are non-fatal, so a wrong command does not hide wrong arguments. Their
  // failures report this function's position for every case, which is why callers set a trace with
  // the line first.
  const SplitLine split = splitCommandLine(line);
  EXPECT_EQ(command, split.command);
  EXPECT_EQ(arguments, split.arguments);
}

TEST(SplitCommandLine, CutsLinesIntoWords) {
  // Some literals are cut in two because a hex escape takes every hex digit after it: "\x1f"
  // followed directly by e would be read as the one escape 1FE. The order of bytes matters in the
  // cases near the end: in "x\xc2\xa0y" the middle bytes form U+00A0 and separate x from y, while
  // a space between the same two bytes leaves each of them in a word.
  const struct {
    std::string_view line;
    std::string_view command;
    std::vector<std::string_view> arguments;
  } CASES[] = {
      {""sv, ""sv, {}},
      {" "sv, ""sv, {}},
      {" \t\v\f\r\n  "sv, ""sv, {}},
      {"\r"sv, ""sv, {}},
      {"exit"sv, "exit"sv, {}},
      {"exit\r"sv, "exit"sv, {}},
      {"put a b\r"sv, "put"sv, {"a"sv, "b"sv}},
      {"get a b"sv, "get"sv, {"a"sv, "b"sv}},
      {"   put   a  \t b   "sv, "put"sv, {"a"sv, "b"sv}},
      {"\tlist"sv, "list"sv, {}},
      {"exit now please"sv, "exit"sv, {"now"sv, "please"sv}},
      {"put"sv, "put"sv, {}},
      {"a b c d e f"sv, "a"sv, {"b"sv, "c"sv, "d"sv, "e"sv, "f"sv}},
      {"EXIT Exit"sv, "EXIT"sv, {"Exit"sv}},
      // White space other than the ASCII space.
      {"put\u00a0a\u3000b\u2003"sv, "put"sv, {"a"sv, "b"sv}},
      {"\u00a0\u1680\u202f\u205f"sv, ""sv, {}},
      // Look-alikes of separators are word characters.
      {"a\u0085b\u2028c\u2029d\x1c\x1d\x1e\x1f"
       "e"sv,
       "a\u0085b\u2028c\u2029d\x1c\x1d\x1e\x1f"
       "e"sv,
       {}},
      {"put a\u200bb"sv, "put"sv, {"a\u200bb"sv}},
      // NUL is an ordinary character.
      {"a\0b c"sv, "a\0b"sv, {"c"sv}},
      // Bytes that are not valid UTF-8 are word characters, kept byte for byte.
      {"\xff"sv, "\xff"sv, {}},
      {"get \xff\xfe x"sv, "get"sv, {"\xff\xfe"sv, "x"sv}},
      {"a\xc0\xaf "
       "b"sv,
       "a\xc0\xaf"sv,
       {"b"sv}},
      {"\xed\xa0\x80 \xf4\x90\x80\x80"sv, "\xed\xa0\x80"sv, {"\xf4\x90\x80\x80"sv}},
      // The bytes of a no-break space on their own are not one.
      {"\xa0"sv, "\xa0"sv, {}},
      {"\x85"sv, "\x85"sv, {}},
      {"x\xc2 \xa0y"sv, "x\xc2"sv, {"\xa0y"sv}},
      {"x\xc2\xa0y"sv, "x"sv, {"y"sv}},
      // A truncated ideographic space is two word bytes; the whole one separates.
      {"\xe3\x80"
       "a"sv,
       "\xe3\x80"
       "a"sv,
       {}},
      {"a\xe3\x80\x80"
       "b"sv,
       "a"sv,
       {"b"sv}},
      {"a\xe3\x80"sv, "a\xe3\x80"sv, {}},
      {"a \xe2\x80"sv, "a"sv, {"\xe2\x80"sv}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(printable(c.line));
    expectSplit(c.line, c.command, c.arguments);
  }
}

TEST(SplitCommandLine, EachWhiteSpaceCodePointSeparates) {
  for (char32_t space : WHITE_SPACE) {
    const std::string s = utf8(space);
    SCOPED_TRACE(printable(s));
    expectSplit(s, "", {});
    expectSplit(s + s, "", {});
    // The doubled separator and the trailing one must not produce empty arguments.
    expectSplit("put" + s + "a" + s + s + "b" + s, "put", {"a", "b"});
    // A stray continuation byte right after a separator must not be absorbed by it. For U+00A0 the
    // last three bytes are C2 A0 A0: the first two separate, and the third is the argument.
    expectSplit(s + "\xff" + s + "\xa0", "\xff", {"\xa0"});
  }
}

TEST(SplitCommandLine, OtherCodePointsAreWordCharacters) {
  for (char32_t c : NOT_WHITE_SPACE) {
    const std::string s = utf8(c);
    SCOPED_TRACE(printable(s));
    // For U+0000 the text is a NUL, which survives here because strings and views go by length and
    // not by a terminator.
    expectSplit(s, s, {});
    expectSplit("a" + s + "b", "a" + s + "b", {});
    expectSplit("put " + s + " " + s + s, "put", {s, s + s});
  }
}

TEST(IsWhiteSpace, IsExactlyTheTwentyTwoCodePoints) {
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (isWhiteSpace(c)) found.push_back(c);
  // The scan collects in ascending order, so this equality also needs WHITE_SPACE to be sorted and
  // free of repeats.
  EXPECT_EQ(std::vector<char32_t>(std::begin(WHITE_SPACE), std::end(WHITE_SPACE)), found);
  // Escaped bytes are never white space, whatever the byte.
  for (char32_t c = 0xDC00; c <= 0xDCFF; ++c)
    EXPECT_FALSE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
}

TEST(SplitCommandLine, ReusedResultHoldsOnlyTheNewLine) {
  SplitLine out;
  // The order of the three lines matters. The blank one follows a line with three arguments, so
  // both fields have to be emptied although no new word overwrites them; the last shows that an
  // emptied result fills again.
  splitCommandLine("put a b c", out);
  splitCommandLine("  ", out);
  EXPECT_EQ("", out.command);
  EXPECT_TRUE(out.arguments.empty());
  splitCommandLine("get x", out);
  EXPECT_EQ("get", out.command);
  EXPECT_EQ(std::vector<std::string_view>{"x"}, out.arguments);
}

// Lines built from known pieces: word pieces that stay word characters whatever stands next to
// them, and white-space pieces. The expected words are the runs of adjacent word pieces.
TEST(SplitCommandLine, RandomLinesSplitIntoTheirWordPieces) {
  // No piece may end in an unfinished sequence that another could complete: a lone C2 before a
  // piece starting with A0 would turn into a no-break space and falsify the expected words. Taken
  // alone, the 35-character piece gives four steps of eight bytes and three left over, and the run
  // of seven falls short of one step.
  const std::vector<std::string> WORD_PIECES = {
      "a", "Z", "0", "\"", "\\", "\x7f", utf8(0xE9), utf8(0x20AC), utf8(0x1F600), utf8(0x85),
      utf8(0x2028), utf8(0x1F), "\xff", "\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      std::string(1, '\0'),
      // Runs of plain ASCII, read eight bytes at a time.
      std::string(7, 'k'), "0123456789abcdefghijklmnopqrstuvw!~"};
  std::vector<std::string> spacePieces;
  for (char32_t space : WHITE_SPACE) spacePieces.push_back(utf8(space));

  // The fixed seed makes a failing line come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 500; ++round) {
    std::string line;
    std::vector<std::string> words;
    bool inWord = false;
    // Zero pieces are allowed, so the empty line is among the inputs.
    const int pieces = std::uniform_int_distribution<int>(0, 16)(rng);
    for (int i = 0; i < pieces; ++i) {
      if (std::bernoulli_distribution(0.6)(rng)) {
        const std::string& piece =
            WORD_PIECES[std::uniform_int_distribution<std::size_t>(0, WORD_PIECES.size() - 1)(rng)];
        // A new word opens only at the start of the line or after white space; otherwise the piece
        // extends the last word. The pieces a, Z, space, 0 give the line "aZ 0" and the words aZ
        // and 0.
        if (!inWord) words.emplace_back();
        words.back() += piece;
        line += piece;
        inWord = true;
      } else {
        line +=
            spacePieces[std::uniform_int_distribution<std::size_t>(0, spacePieces.size() - 1)(rng)];
        // Further white-space pieces leave this false, so a run of them separates once and adds no
        // empty word.
        inWord = false;
      }
    }
    SCOPED_TRACE(printable(line));
    const SplitLine split = splitCommandLine(line);
    std::vector<std::string> got;
    // A blank line has an empty command but no expected word, so an empty command is left out of
    // the list.
    if (!split.command.empty()) got.emplace_back(split.command);
    for (std::string_view word : split.arguments) {
      EXPECT_FALSE(word.empty());
      got.emplace_back(word);
    }
    EXPECT_EQ(words, got);
    if (words.empty()) {
      EXPECT_TRUE(split.arguments.empty());
    }
  }
}

TEST(QuoteString, EscapesLikeTheReplyShowsThem) {
  // The mark \& stands for no character; it ends an escape that the next character would otherwise
  // extend. U+00E9 before 1 gives \233\&1, since \2331 would read as one number, and SO before H
  // gives \SO\&H, since \SOH names another control. Numbers are decimal: byte FF is 0xDC00 + 0xFF,
  // or 56575.
  const struct {
    std::string_view text, quoted;
  } CASES[] = {
      {""sv, R"("")"sv},
      {"hello"sv, R"("hello")"sv},
      {"a\\b"sv, R"("a\\b")"sv},
      {"say\"hi\""sv, R"("say\"hi\"")"sv},
      {"h\u00e9llo"sv, R"("h\233llo")"sv},
      {"\u00e9"
       "1"sv,
       R"("\233\&1")"sv},
      {"1\u00e9"sv, R"("1\233")"sv},
      {"\u00e9"sv, R"("\233")"sv},
      {"\u00e9"
       "a"sv,
       R"("\233a")"sv},
      {"\u00e9\u00e9"sv, R"("\233\233")"sv},
      {"\u00e9\u0661"sv, R"("\233\1633")"sv},  // an Arabic-Indic digit is not an ASCII digit
      {"\u20ac"
       "9x"sv,
       R"("\8364\&9x")"sv},
      {"\x1bx"sv, R"("\ESCx")"sv},
      {"\x07"sv, R"("\a")"sv},
      {"\x7f"sv, R"("\DEL")"sv},
      {"\x7f"
       "1"sv,
       R"("\DEL1")"sv},
      {"\x0eH"sv, R"("\SO\&H")"sv},
      {"\x0eI"sv, R"("\SOI")"sv},
      {"\x0eh"sv, R"("\SOh")"sv},
      {"\x0e"sv, R"("\SO")"sv},
      {"\x0e\x0eH"sv, R"("\SO\SO\&H")"sv},
      {"\x01"
       "2"sv,
       R"("\SOH2")"sv},
      {"\0"sv, R"("\NUL")"sv},
      {"a\0b"sv, R"("a\NULb")"sv},
      {"\t\n\r"sv, R"("\t\n\r")"sv},
      {"\u0080\u0085\u00a0"sv, R"("\128\133\160")"sv},
      // Four-byte sequences and the bounds of UTF-8.
      {"\U0001F600"sv, R"("\128512")"sv},
      {"\U00010000"
       "0"sv,
       R"("\65536\&0")"sv},
      {"\U0010FFFF"sv, R"("\1114111")"sv},
      {"\ud7ff\ue000"sv, R"("\55295\57344")"sv},
      // A byte outside valid UTF-8 is U+DC00 plus the byte, one escape per byte.
      {"\xff"sv, R"("\56575")"sv},
      {"\xff"
       "7"sv,
       R"("\56575\&7")"sv},
      {"\xc2"
       "5"sv,
       R"("\56514\&5")"sv},
      {"\xc0\xaf"sv, R"("\56512\56495")"sv},                      // overlong "/"
      {"\xc1\xbf"sv, R"("\56513\56511")"sv},                      // overlong U+007F
      {"\xe0\x80\x80"sv, R"("\56544\56448\56448")"sv},            // overlong NUL
      {"\xf0\x8f\xbf\xbf"sv, R"("\56560\56463\56511\56511")"sv},  // overlong U+FFFF
      {"\xed\xa0\x80"sv, R"("\56557\56480\56448")"sv},            // encoded surrogate
      {"\xf4\x90\x80\x80"sv, R"("\56564\56464\56448\56448")"sv},  // above U+10FFFF
      {"\xf5\x80\x80\x80"sv, R"("\56565\56448\56448\56448")"sv},  // no such lead byte
      {"\xe2\x82"sv, R"("\56546\56450")"sv},                      // truncated at the end
      {"\xe2\x82"
       "1"sv,
       R"("\56546\56450\&1")"sv},
      {"\xe2\x82"
       "a"sv,
       R"("\56546\56450a")"sv},
      {"\xf0\x9f\x98"sv, R"("\56560\56479\56472")"sv},
      {"\xf0\x9f\x98\xe2\x82\xac"sv, R"("\56560\56479\56472\8364")"sv},  // valid after invalid
      {"\x80\xbf"sv, R"("\56448\56511")"sv},                             // lone continuations
      {"\xff\u00e9"sv, R"("\56575\233")"sv},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.quoted, quoteString(c.text));
  }
}

// Every single byte, against the quoting table written out independently.
TEST(QuoteString, EverySingleByte) {
  // Indexed by the byte's value, so the order is fixed. Entries 7 to 13 are the one-letter
  // escapes, \a to \r.
  const std::string_view CONTROL_NAMES[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
      "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string body;
    if (byte == '"') {
      body = "\\\"";
    } else if (byte == '\\') {
      body = "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      body = text;
    } else if (byte == 0x7F) {
      body = "\\DEL";
    } else if (byte < 0x20) {
      body = "\\" + std::string(CONTROL_NAMES[byte]);
    } else {
      // No byte from 0x80 up is valid UTF-8 by itself, so each takes the escaped form: 0x80 gives
      // \56448.
      body = "\\" + std::to_string(0xDC00 + byte);
    }
    SCOPED_TRACE(byte);
    EXPECT_EQ("\"" + body + "\"", quoteString(text));
    // Only the control SO before "H" and a number before a digit take "\&".
    EXPECT_EQ("\"" + body + (byte == 0x0E ? "\\&" : "") + "H\"", quoteString(text + "H"));
    // A named escape needs no mark before a digit, even when its name ends in one: byte 0x11
    // followed by 0 is \DC10.
    EXPECT_EQ("\"" + body + (byte >= 0x80 ? "\\&" : "") + "0\"", quoteString(text + "0"));
    // The added bytes are a truncated sequence, yet the reply must stay printable ASCII. A raw
    // byte from 0x80 up fails one of the two bounds whether char is signed or not.
    for (char c : quoteString(text + "\xe2\x82")) {
      EXPECT_GE(c, 0x20);
      EXPECT_LE(c, 0x7E);
    }
  }
}

TEST(DecodeCodePoint, BoundariesOfEachLength) {
  // The rejected sequences sit one step past a limit: E0 9F BF would spell U+07FF, which fits two
  // bytes, ED A0 80 the surrogate U+D800, and F4 90 80 80 the value 0x110000. A rejected sequence
  // consumes one byte only, leaving the rest to later calls.
  const struct {
    std::string_view bytes;
    char32_t codePoint;
    std::size_t length;
  } CASES[] = {
      {"\0"sv, 0x0000, 1},
      {"\x7f"sv, 0x007F, 1},
      {"\xc2\x80"sv, 0x0080, 2},
      {"\xdf\xbf"sv, 0x07FF, 2},
      {"\xe0\xa0\x80"sv, 0x0800, 3},
      {"\xed\x9f\xbf"sv, 0xD7FF, 3},
      {"\xee\x80\x80"sv, 0xE000, 3},
      {"\xef\xbf\xbf"sv, 0xFFFF, 3},
      {"\xf0\x90\x80\x80"sv, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4},
      // Just outside each bound: the lead byte alone stands for U+DC00 plus its value.
      {"\xc1\xbf"sv, 0xDCC1, 1},
      {"\xc0\x80"sv, 0xDCC0, 1},
      {"\xe0\x9f\xbf"sv, 0xDCE0, 1},
      {"\xed\xa0\x80"sv, 0xDCED, 1},
      {"\xed\xbf\xbf"sv, 0xDCED, 1},
      {"\xf0\x8f\xbf\xbf"sv, 0xDCF0, 1},
      {"\xf4\x90\x80\x80"sv, 0xDCF4, 1},
      {"\xf5\x80\x80\x80"sv, 0xDCF5, 1},
      {"\xff"sv, 0xDCFF, 1},
      {"\x80"sv, 0xDC80, 1},
      {"\xbf\xbf"sv, 0xDCBF, 1},
      // Truncated, or broken by a byte that is not a continuation.
      {"\xc2"sv, 0xDCC2, 1},
      {"\xc2"
       "A"sv,
       0xDCC2, 1},
      {"\xe2\x82"sv, 0xDCE2, 1},
      {"\xe2\x82"
       "A"sv,
       0xDCE2, 1},
      {"\xe2\xc2\xac"sv, 0xDCE2, 1},
      {"\xf0\x9f\x98"sv, 0xDCF0, 1},
      {"\xf0\x9f\x98\xc0"sv, 0xDCF0, 1},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(printable(c.bytes));
    // Starting from zero for each case makes the position after the call equal to the length
    // consumed.
    std::size_t pos = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(c.codePoint),
              static_cast<std::uint32_t>(decodeCodePoint(c.bytes, pos)));
    EXPECT_EQ(c.length, pos);
  }
}

TEST(DecodeCodePoint, WalksAMixedTextFromAnyPosition) {
  const std::string_view text = "a\xc3\xa9\xff\xf0\x9f\x98\x80\xe2\x82"sv;
  const struct {
    char32_t codePoint;
    std::size_t end;
  } EXPECTED[] = {{0x61, 1}, {0xE9, 3}, {0xDCFF, 4}, {0x1F600, 8}, {0xDCE2, 9}, {0xDC82, 10}};
  // The position carries over from one entry to the next, so the entries must follow the text's
  // order. The truncated E2 82 at the end takes two calls, ending at 9 and 10.
  std::size_t pos = 0;
  for (const auto& e : EXPECTED) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(static_cast<std::uint32_t>(e.codePoint),
              static_cast<std::uint32_t>(decodeCodePoint(text, pos)));
    EXPECT_EQ(e.end, pos);
  }
  // Starting inside a sequence reads its continuation byte as an escaped byte.
  pos = 2;
  // Byte 2 is A9, the second half of the U+00E9 read whole above. Decoding does not look back, so
  // a caller wanting whole characters must start at a sequence's first byte.
  EXPECT_EQ(0xDCA9u, static_cast<std::uint32_t>(decodeCodePoint(text, pos)));
  EXPECT_EQ(3u, pos);
}

}  // namespace
}  // namespace quenvara
