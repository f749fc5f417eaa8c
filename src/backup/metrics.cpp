#include "backup/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "console/text.h"

namespace quenvara::backup {
namespace {

constexpr std::string_view LAST_RUN = "quenvara_backup_last_run_timestamp_seconds";
constexpr std::string_view DURATION = "quenvara_backup_last_duration_seconds";
constexpr std::string_view SUCCESS = "quenvara_backup_last_success";
constexpr std::string_view LAST_SUCCESS = "quenvara_backup_last_success_timestamp_seconds";
constexpr std::string_view ITEMS = "quenvara_backup_items";
constexpr std::string_view BYTES = "quenvara_backup_bytes";

std::string systemReason(int error) {
  return errorReason({error, std::system_category()});
}

// Seconds to the given number of decimals (a time of day to the millisecond is read back as
// written; a run's length to the microsecond, since a small store takes less than a millisecond).
std::string secondsText(double seconds, int decimals = 3) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
  return text;
}

void addGauge(std::string& text, std::string_view name, std::string_view help,
              std::string_view value) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" gauge\n");
  text.append(name).append(" ").append(value).append("\n");
}

// The whole file at path; ENOENT when there is none.
int readWhole(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    // A figures file is a few hundred bytes; anything far larger is not one of ours.
    if (text.size() > (1 << 16)) {
      ::close(fd);
      return EFBIG;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

KeptFigures readKeptFigures(const std::string& path) {
  KeptFigures kept;
  std::string text;
  if (const int error = readWhole(path, text); error != 0) {
    if (error != ENOENT)
      kept.error =
          "cannot read the last figures in " + quoteString(path) + ": " + systemReason(error);
    return kept;
  }
  RunFigures read;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const std::size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space), value = line.substr(space + 1);
    bool number = true;
    if (name == LAST_SUCCESS)
      number = parseNumber(value, read.lastSuccessAt);
    else if (name == ITEMS)
      number = parseNumber(value, read.items);
    else if (name == BYTES)
      number = parseNumber(value, read.bytes);
    if (!number) {
      kept.error =
          "the last figures in " + quoteString(path) + " are garbled: " + quoteString(line);
      return kept;
    }
  }
  kept.figures = read;
  return kept;
}

std::string metricsText(const RunFigures& figures) {
  std::string text;
  addGauge(text, LAST_RUN, "When the last backup run ended, successful or not.",
           secondsText(figures.endedAt));
  addGauge(text, DURATION, "How long the last backup run took.", secondsText(figures.duration, 6));
  addGauge(text, SUCCESS, "1 if the last backup run succeeded, 0 if it failed.",
           figures.success ? "1" : "0");
  addGauge(text, LAST_SUCCESS, "When the last successful backup run ended (0: never).",
           secondsText(figures.lastSuccessAt));
  addGauge(text, ITEMS, "Items in the archive of the last successful backup run.",
           std::to_string(figures.items));
  addGauge(text, BYTES, "Content bytes in the archive of the last successful backup run.",
           std::to_string(figures.bytes));
  return text;
}

std::string writeMetricsFile(const std::string& path, std::string_view text) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return "not a file name for the figures: " + quoteString(path);
  // A leading dot and a suffix after ".prom": the exporter reads only names ending in ".prom", so
  // it never reads the new file before it is whole.
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  auto failure = [&](int error) {
    return "cannot write the figures to " + quoteString(path) + ": " + systemReason(error);
  };
  if (fd < 0) return failure(errno);
  auto discard = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temporary.c_str());
    return failure(error);
  };
  // mkostemp makes it 0600, and the umask would narrow any mode given at creation.
  if (::fchmod(fd, 0644) != 0) return discard(errno, true);
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return discard(errno, true);
    written += static_cast<std::size_t>(put);
  }
  // On disk before it takes the name: after a crash the name holds the old figures or the new.
  if (::fsync(fd) != 0) return discard(errno, true);
  if (::close(fd) != 0) return discard(errno, false);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno, false);
  return {};
}

}  // namespace quenvara::backup
