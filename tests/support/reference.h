// The definitions written plainly, as oracles for the fast code.
//
// Each function here computes what the program computes, straight from the rule it follows and in
// the slowest obvious way: big numbers by Horner's rule and repeated division, turns taken one at a
// time from the cycles of the turn table, UTF-8 bit by bit. The unit tests and the fuzz targets
// compare the program's fast paths with these, so nothing here may call the code under test.
// Shared by the unit tests, the fuzz targets and their replays, so it stays free of any test
// framework; the known digests pin the oracles themselves.
#pragma once

#include <string>
#include <string_view>

namespace quenvara::reference {

// The digest of the empty key text (the solved cube), of the key text "abc", and of the key word
// abc (key text 0A BC).
inline constexpr std::string_view IDENTITY_DIGEST =
    "10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230";
inline constexpr std::string_view ABC_DIGEST =
    "a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840";
inline constexpr std::string_view ABC_KEY_DIGEST =
    "96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90";

// The 22 white-space code points: U+0009 to U+000D and the 17 space separators.
inline constexpr char32_t WHITE_SPACE[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002,
    0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};

// Bytes shown as \xHH outside printable ASCII, so a trace names its case legibly.
std::string printable(std::string_view bytes);

// The UTF-8 form of a code point up to U+10FFFF (surrogates too, as their three bytes).
std::string utf8(char32_t c);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hexValue(char c);

// The key text of a key word: the leading hexadecimal run read digit by digit, then written in
// base 256 by repeated division, most significant byte first, with no leading zero byte.
std::string plainDecodeHexKey(std::string_view word);

// The digest of a key text: its bytes as a number (the first byte least significant), that
// number's base-6 digits as turns of the solved cube (the most significant digit's turn first),
// and the final state's 48 values less one as base-48 digits, written in lower-case hexadecimal.
std::string plainCubeHash(std::string_view keyText);

}  // namespace quenvara::reference
