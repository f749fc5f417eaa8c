// Where items live: one flat directory, one plain file per item, named by the item's name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenvara {

inline constexpr std::string_view storeDirectory = "/home/orvik/cubes/";

// storeDirectory followed by name with every "/" removed; nothing else is changed, "." included.
std::string itemPath(std::string_view name);

// entries in their order, without every entry that is exactly "." or "..".
std::vector<std::string_view> dropDotEntries(std::span<const std::string_view> entries);

}  // namespace quenvara
