#include "store/item_path.h"

#include <algorithm>

#include "keys/cube_hash.h"
#include "keys/hex_key.h"

namespace quenvara {
namespace {

// 48^48 has 68 hexadecimal digits.
constexpr std::size_t MOST_DIGEST_DIGITS = 68;

}  // namespace

Store::Store(std::string_view directory) : directory_(directory) {
  if (directory_.empty() || directory_.back() != '/') directory_.push_back('/');
}

std::string Store::itemPath(std::string_view name) const {
  std::string path;
  path.reserve(directory_.size() + name.size());
  path.append(directory_);
  // The runs between slashes, each appended whole.
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    path.append(name.substr(start, slash - start));
    start = slash + 1;
  }
  return path;
}

std::string Store::keyPath(std::string_view accessKey) const {
  // A digest holds no "/": itemPath would keep it whole.
  std::string path;
  path.reserve(directory_.size() + MOST_DIGEST_DIGITS);
  path.append(directory_);
  appendCubeHash(decodeHexKey(accessKey), path);
  return path;
}

}  // namespace quenvara
