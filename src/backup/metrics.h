// The figures of a backup run, as a file in Prometheus's text format (version 0.0.4) for the node
// exporter's textfile collector: when the run ended, how long it took, whether it succeeded, and
// what the last successful run left. A failed run carries the last success's time, items and bytes
// over from the file it replaces, so that an alert on the age of the last success keeps counting.
//
// The file is written whole or not at all: into a new file beside it, mode 0644 whatever the
// umask (the exporter runs as a user of its own), then renamed over it. A run that cannot write
// it says why; the backup's own result never depends on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvara::backup {

struct RunFigures {
  double endedAt = 0;   // seconds since the epoch
  double duration = 0;  // seconds
  bool success = false;
  // Of the last successful run, this one or an earlier one; 0 and none when there never was one.
  double lastSuccessAt = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;  // of content
};

// What an earlier run wrote at path that a failed run keeps: lastSuccessAt, items and bytes (the
// other fields stay 0). A missing file, or one without those figures (the empty file the package
// puts there), gives zeros. error: the file could not be read or holds a figure that is no
// number; the zeros come back all the same.
struct KeptFigures {
  RunFigures figures;
  std::string error;
};
KeptFigures readKeptFigures(const std::string& path);

// The file's text: for each figure a HELP and a TYPE line and its value.
std::string metricsText(const RunFigures& figures);

// Writes text to path safely (see above); nothing is left behind on failure. Returns an empty text
// on success, else what failed and why.
std::string writeMetricsFile(const std::string& path, std::string_view text);

}  // namespace quenvara::backup
