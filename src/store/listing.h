// The listing of the store: the number of entries, then every entry's name, in the order the file
// system yields them. put's staging files are no entries (store/staging.h); those a killed put left
// behind an hour or more ago are removed once the listing is written.
//
// A store may hold more names than a session's memory: a million names of 255 bytes are a quarter
// of a gigabyte. So the names are held only while they fit a budget (16 MiB, or a quarter of the
// memory the session may still use if that is less; a quarter of a million digests); a larger
// store is read twice. The first pass counts the entries and keeps 8 bytes for each (a hash of its
// name, keyed afresh for every listing); the count is printed, and the second pass prints each name
// whose hash belongs to the first pass, once. A directory that nobody changes is listed in the same
// order, byte for byte, either way.
//
// While a large store is listed, others may change it. The count line always equals the number of
// lines that follow it, and every line shows the name of an entry of the first pass:
// - an entry created after the first pass is not shown, as it is not counted;
// - an entry of the first pass that is gone by the time the second pass reaches it cannot be shown,
//   as its name is no longer known; its line is empty (no name is empty), so that a client still
//   reads exactly as many lines as the count said. The same holds for the entries that a failing
//   second pass (the directory removed, a read error) could not reach.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "console/console.h"

namespace quenvara {

struct ListingOptions {
  // The most bytes of names held for a listing in one pass (less where the session's memory limit
  // leaves less).
  std::size_t heldNamesBudget = std::size_t{16} << 20;
  // Called between the two passes of a large store; tests change the store there.
  std::function<void()> betweenPasses;
};

// Writes the listing of directory to console: the count line, then one line per entry. If the
// directory cannot be read at all, one "Error: " line instead.
void writeListing(const std::string& directory, Console& console,
                  const ListingOptions& options = {});

}  // namespace quenvara
