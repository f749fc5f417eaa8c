#include "store/item_path.h"

#include <algorithm>

namespace quenvara {

std::string itemPath(std::string_view name) {
  std::string path;
  path.reserve(storeDirectory.size() + name.size());
  path.append(storeDirectory);
  // The runs between slashes, each appended whole.
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    path.append(name.substr(start, slash - start));
    start = slash + 1;
  }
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
