#include "store/item_path.h"

#include <algorithm>

namespace quenvara {

std::string itemPath(std::string_view name) {
  std::string path;
  path.reserve(storeDirectory.size() + name.size());
  path.append(storeDirectory);
  std::copy_if(name.begin(), name.end(), std::back_inserter(path), [](char c) { return c != '/'; });
  return path;
}

std::vector<std::string_view> dropDotEntries(std::span<const std::string_view> entries) {
  std::vector<std::string_view> kept;
  kept.reserve(entries.size());
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(kept),
               [](std::string_view entry) { return entry != "." && entry != ".."; });
  return kept;
}

}  // namespace quenvara
