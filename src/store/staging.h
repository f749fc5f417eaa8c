// The new files that put writes before it renames them over an item: their names, and the clearing
// of those that a killed put left behind.
//
// A staging file lives in the store directory itself, so that the rename that makes it the item
// is atomic there. Its name holds a control character (SOH), which put refuses in every name, so
// no item can ever be taken for a staging file, nor a staging file for an item: list and the
// backup tool pass over them. A put removes its own staging file when it fails; only a process
// that dies in the middle of a put leaves one, and list removes those an hour after their last
// write, when no put can still be writing them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quenvara {

// Every staging name begins with this, and no item name can.
inline constexpr std::string_view STAGING_PREFIX = ".quenvara-put\x01";

// How long after its last write (its modification time) a staging file counts as left behind by a
// put that died. A put writes its file in one go and renames it at once; one that is slower still
// (stopped, or stuck on a file system that hangs) fails cleanly when its file is gone.
inline constexpr std::chrono::seconds LEFTOVER_AGE{3600};

inline bool isStagingName(std::string_view name) {
  return name.substr(0, STAGING_PREFIX.size()) == STAGING_PREFIX;
}

// A staging name, NUL-terminated, held without an allocation.
using StagingName = std::array<char, STAGING_PREFIX.size() + 16 + 1>;

// A staging name not given before by this process: the prefix and 16 hexadecimal digits drawn from
// a generator seeded afresh by each process, so that sessions on many hosts rarely meet (and a
// name that is taken is answered by the exclusive create, and another drawn). A process may use
// one name for all its puts, one after another.
StagingName newStagingName();

// Removes those of the named staging files in directory (which ends in "/") that are older than
// LEFTOVER_AGE. Failures are left to the next try: nothing depends on them.
void clearLeftovers(const std::string& directory, const std::vector<std::string>& names);

}  // namespace quenvara
