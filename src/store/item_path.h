// Where items live: one flat directory, one plain file per item, named by the item's name.
#pragma once

#include <string>
#include <string_view>

namespace quenvara {

// The program's store. Only main hands it to the commands: everything else is handed a Store.
inline constexpr std::string_view storeDirectory = "/home/orvik/cubes/";

// A store directory, always ending in "/". Tests hand in a temporary one.
class Store {
 public:
  explicit Store(std::string_view directory);

  const std::string& directory() const { return directory_; }

  // The directory followed by name with every "/" removed; nothing else is changed, "." included.
  std::string itemPath(std::string_view name) const;

  // The path of the item that a typed key opens: the item named by the digest of the decoded key.
  std::string keyPath(std::string_view accessKey) const;

  // The file name part of a path made by itemPath or keyPath.
  std::string_view fileNameOf(std::string_view path) const {
    return path.substr(directory_.size());
  }

 private:
  std::string directory_;
};

// "." and "..": directory entries that are never items.
inline bool isDotEntry(std::string_view entry) {
  return entry == "." || entry == "..";
}

}  // namespace quenvara
