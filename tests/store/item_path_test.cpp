/*
 * Pins how a store turns an item name into a path: its directory, then the name with every slash
 * taken out and all other bytes kept. The two ItemPath tests cover the name and the directory's
 * closing slash, and the last covers the predicate that picks out "." and "..".
 */
#include "store/item_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenvara {
namespace {

using namespace std::string_view_literals;

TEST(ItemPath, RemovesEverySlashAndNothingElse) {
  EXPECT_EQ("/home/orvik/cubes/", storeDirectory);
  const struct {
    // Views made with sv carry their length, so "a\0b" is compared as three bytes; a plain literal
    // would end at the NUL.
    std::string_view name, path;
  } CASES[] = {
      {"a/b/c"sv, "/home/orvik/cubes/abc"sv},
      {"/a/"sv, "/home/orvik/cubes/a"sv},
      {"a//b"sv, "/home/orvik/cubes/ab"sv},
      {""sv, "/home/orvik/cubes/"sv},
      {"/"sv, "/home/orvik/cubes/"sv},
      {"///"sv, "/home/orvik/cubes/"sv},
      {"."sv, "/home/orvik/cubes/."sv},
      {".."sv, "/home/orvik/cubes/.."sv},
      {"../x"sv, "/home/orvik/cubes/..x"sv},
      {"/../../etc/passwd"sv, "/home/orvik/cubes/....etcpasswd"sv},
      {".hidden"sv, "/home/orvik/cubes/.hidden"sv},
      {"a\\b"sv, "/home/orvik/cubes/a\\b"sv},
      {"h\xc3\xa9/\xff"sv, "/home/orvik/cubes/h\xc3\xa9\xff"sv},
      {"a\0b"sv, "/home/orvik/cubes/a\0b"sv},
      {"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"sv,
       "/home/orvik/cubes/96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"sv},
  };
  const Store store(storeDirectory);
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path, store.itemPath(c.name));
  }
}

TEST(ItemPath, AnyStoreDirectoryEndsInOneSlash) {
  // A missing final slash is added and a present one is not doubled, so both spellings give the
  // same path.
  EXPECT_EQ("/tmp/s/a", Store("/tmp/s").itemPath("a"));
  EXPECT_EQ("/tmp/s/a", Store("/tmp/s/").itemPath("/a/"));
  EXPECT_EQ("/tmp/s/", Store("/tmp/s").directory());
}

// What a listing drops: exactly the entries "." and "..", never a name that only looks like them.
TEST(IsDotEntry, HoldsForExactlyDotAndDotDot) {
  EXPECT_TRUE(isDotEntry("."));
  EXPECT_TRUE(isDotEntry(".."));
  for (std::string_view entry : {""sv, "a"sv, ".c"sv, "..."sv, "x."sv, ". "sv, " ."sv, "./"sv,
                                 ".x"sv, "..x"sv, "...."sv, ".\0"sv, "\0."sv}) {
    // The brackets make an empty or space-padded entry visible in a failure message.
    std::string trace;
    trace.append("[").append(entry).append("]");
    SCOPED_TRACE(trace);
    EXPECT_FALSE(isDotEntry(entry));
  }
}

}  // namespace
}  // namespace quenvara
