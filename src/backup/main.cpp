// quenvara-backup: backs up the store while sessions serve it, restores it, and compares an
// archive with it. An administrator's tool, run by hand or from a timer; see quenvara-backup(1).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "backup/metrics.h"
#include "console/text.h"

#ifndef QUENVARA_VERSION
#define QUENVARA_VERSION "unknown"
#endif

namespace quenvara::backup {
namespace {

// Exit statuses as cmp(1) has them: 0 done (verify: the same), 1 verify found differences,
// 2 trouble: a wrong call, a refused archive, a failed file operation.
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

// Printed in two places: on standard output when --help asks for it, and on standard error after
// the reason when a call is wrong.
constexpr std::string_view USAGE =
    "usage: quenvara-backup [--store=DIR] backup [--metrics-file=PATH] ARCHIVE|-\n"
    "       quenvara-backup [--store=DIR] restore [--overwrite] ARCHIVE|-\n"
    "       quenvara-backup [--store=DIR] verify ARCHIVE|-\n"
    "       quenvara-backup --help | --version\n"
    "\n"
    "  backup ARCHIVE   copy every item, each a whole content, into a new tar archive\n"
    "                   (\"-\": to standard output)\n"
    "  restore ARCHIVE  check the whole archive, then write its items into an empty store\n"
    "                   (\"-\": from standard input, redirected from a file)\n"
    "  verify ARCHIVE   compare the archive with the store; exit 1 if they differ\n"
    "  --store=DIR      the store directory (default /home/orvik/cubes/)\n"
    "  --overwrite      restore into a store that holds items, replacing those of the same name\n"
    "  --metrics-file=PATH\n"
    "                   with backup: write the run's figures to PATH for Prometheus's node\n"
    "                   exporter, whether it succeeds or fails\n";

// Prints and hands back the status, so that a caller can refuse a call in one statement: return
// usageError(...).
int usageError(std::string_view why) {
  std::cerr << "quenvara-backup: " << why << "\n" << USAGE;
  return EXIT_TROUBLE;
}

int trouble(std::string_view what) {
  std::cerr << "quenvara-backup: " << what << "\n";
  return EXIT_TROUBLE;
}

// Handed to the store's functions as a callback by backup and verify. It writes to standard error
// because standard output may be carrying the archive or verify's report.
void noteSkipped(std::string_view name, std::string_view why) {
  std::cerr << "quenvara-backup: skipped " << quoteString(name) << ": " << why << "\n";
}

std::string sizeText(const Totals& totals) {
  return std::to_string(totals.items) + " items, " + std::to_string(totals.bytes) + " bytes";
}

// The archive's new file while it is being written, for the signal handler to remove.
char temporaryPath[4096];
// Set only while temporaryPath holds a complete path. It is a volatile sig_atomic_t because a
// signal handler reads what the main flow writes.
volatile std::sig_atomic_t haveTemporary = 0;

// Calls only functions that a signal handler may call. The process then ends by the signal itself,
// not by an ordinary exit, so whoever started it can see what stopped it.
extern "C" void removeTemporaryAndDie(int signal) {
  if (haveTemporary) ::unlink(temporaryPath);
  // Without the default action back, raising the signal again would only come back here.
  if (std::signal(signal, SIG_DFL) == SIG_ERR) ::_exit(128 + signal);
  std::raise(signal);
}

// Called back by backupToFile. A null path means that there is nothing to remove. A path of 4096
// bytes or more does not fit with its terminator and is not recorded, so the handler then leaves
// the file alone.
void noteTemporary(const char* path) {
  // Cleared before the buffer changes and set again only after the copy, since the handler uses
  // the path only when the flag is set.
  haveTemporary = 0;
  if (path == nullptr || std::strlen(path) >= sizeof temporaryPath) return;
  std::strcpy(temporaryPath, path);
  haveTemporary = 1;
}

// Returns the exit status. totals is assigned only on success; after a failure it stays as the
// caller made it.
int backup(const Store& store, const std::string& archive, Totals& totals) {
  BackupResult result;
  if (archive == "-") {
    if (::isatty(STDOUT_FILENO)) return trouble("will not write an archive to a terminal");
    result = backupStore(store, STDOUT_FILENO, noteSkipped);
  } else {
    // The handlers are in place before backupToFile can create its new file. Writing to standard
    // output makes no such file, so that branch leaves the signals as they are.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      if (std::signal(signal, removeTemporaryAndDie) == SIG_ERR)
        return trouble("cannot catch a signal: " + errorReason({errno, std::system_category()}));
    result = backupToFile(store, archive, noteSkipped, noteTemporary);
  }
  if (!result.error.empty()) return trouble("backup failed: " + result.error);
  std::cerr << "quenvara-backup: backed up " << sizeText(result.totals) << "\n";
  totals = result.totals;
  return 0;
}

// The figures of the run that ended with status, into metricsFile. A failure to write them is said
// on standard error and changes nothing else: the backup's result is the backup's.
void writeFigures(const std::string& metricsFile, int status, const Totals& totals,
                  std::chrono::steady_clock::time_point started) {
  using Seconds = std::chrono::duration<double>;
  RunFigures figures;
  // totals means something only after a success. A failed run takes the earlier figures from the
  // file instead, and must read them before writeMetricsFile replaces it.
  if (status == 0) {
    figures.items = totals.items;
    figures.bytes = totals.bytes;
  } else {
    KeptFigures kept = readKeptFigures(metricsFile);
    if (!kept.error.empty()) std::cerr << "quenvara-backup: " << kept.error << "\n";
    figures = kept.figures;
  }
  figures.success = status == 0;
  // The length comes from the steady clock, which does not jump when the system time is set; the
  // time of the end needs the system clock, whose count can be compared with other timestamps.
  figures.duration = Seconds(std::chrono::steady_clock::now() - started).count();
  figures.endedAt = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
  // On failure lastSuccessAt keeps what was read. If a success ended at 1000 with 5 items and the
  // next run fails at 2000, the file says endedAt 2000, lastSuccessAt 1000 and 5 items.
  if (figures.success) figures.lastSuccessAt = figures.endedAt;
  if (std::string error = writeMetricsFile(metricsFile, metricsText(figures)); !error.empty())
    std::cerr << "quenvara-backup: " << error << "\n";
}

int backupCommand(const Store& store, const std::string& archive, const std::string& metricsFile) {
  const auto started = std::chrono::steady_clock::now();
  Totals totals;
  const int status = backup(store, archive, totals);
  if (!metricsFile.empty()) writeFigures(metricsFile, status, totals, started);
  return status;
}

// "-" is standard input: an archive that only root may read can be handed to a restore run as the
// store's owner.
int openArchive(const std::string& archive) {
  // A duplicate, so that the caller closes whatever it gets in the same way and standard input
  // itself stays open.
  if (archive == "-") return ::dup(STDIN_FILENO);
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    std::cerr << "quenvara-backup: cannot open " << quoteString(archive) << ": "
              << errorReason({errno, std::system_category()}) << "\n";
  return fd;
}

int restoreCommand(const Store& store, const std::string& archive, bool overwrite) {
  const int fd = openArchive(archive);
  if (fd < 0) return EXIT_TROUBLE;
  const RestoreResult result = restoreStore(store, fd, overwrite);
  ::close(fd);
  if (!result.error.empty()) return trouble("restore failed: " + result.error);
  std::cerr << "quenvara-backup: restored " << sizeText(result.totals) << "\n";
  return 0;
}

int verifyCommand(const Store& store, const std::string& archive) {
  const int fd = openArchive(archive);
  if (fd < 0) return EXIT_TROUBLE;
  const VerifyResult result = verifyArchive(store, fd, noteSkipped);
  ::close(fd);
  if (!result.error.empty()) return trouble("verify failed: " + result.error);
  // One line per difference on standard output, the name quoted as the console quotes it.
  std::string report;
  // The pairs hold pointers, so the lists of names are not copied. The report groups its lines:
  // first differing items, then missing, then extra.
  for (const auto& [word, names] :
       {std::pair{"differs ", &result.differ}, std::pair{"missing ", &result.missing},
        std::pair{"extra ", &result.extra}})
    for (const std::string& name : *names) report.append(word).append(quoteString(name)) += '\n';
  // Flushed here so that a failed write, on a full disk for example, shows in the stream's state
  // before the next line tests it.
  std::cout << report << std::flush;
  // Comes before the result is judged: a report that could not be written gives status 2, even
  // where differences would have given 1.
  if (!std::cout) return trouble("cannot write standard output");
  std::cerr << "quenvara-backup: " << result.same << " items the same, " << result.differ.size()
            << " differ, " << result.missing.size() << " missing from the store, "
            << result.extra.size() << " in the store only\n";
  return result.identical() ? 0 : EXIT_DIFFERENT;
}

// Reads all the arguments before checking how they fit together, so options may stand before or
// after the command. When an option is repeated, the last one counts.
int run(const std::vector<std::string>& arguments) {
  std::string directory(storeDirectory);
  bool overwrite = false;
  // Optional, to tell an option that was not given from one given with an empty path, which is
  // refused below.
  std::optional<std::string> metricsFile;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // rfind with position 0 tests only the start of the argument. A lone "-" is a word, since it
    // names a standard stream as the archive.
    if (optionsEnded || argument == "-" || argument.rfind("-", 0) != 0) {
      words.push_back(argument);
    } else if (argument == "--") {
      // Lets an archive's name begin with a dash: "backup -- -x.tar" gives the words "backup" and
      // "-x.tar".
      optionsEnded = true;
    } else if (argument == "--help") {
      std::cout << USAGE << std::flush;
      return std::cout ? 0 : EXIT_TROUBLE;
    } else if (argument == "--version") {
      std::cout << "quenvara-backup " QUENVARA_VERSION "\n" << std::flush;
      return std::cout ? 0 : EXIT_TROUBLE;
    } else if (argument == "--overwrite") {
      overwrite = true;
    } else if (argument.rfind("--metrics-file=", 0) == 0) {
      // 15 is the length of "--metrics-file=", so "--metrics-file=a.prom" leaves "a.prom".
      metricsFile = argument.substr(15);
    } else if (argument == "--metrics-file" && i + 1 < arguments.size()) {
      // Takes the next argument whatever it looks like, and steps over it. As the last argument,
      // the option has no value and ends up as an unknown option.
      metricsFile = arguments[++i];
    } else if (argument.rfind("--store=", 0) == 0) {
      directory = argument.substr(8);
    } else if (argument == "--store" && i + 1 < arguments.size()) {
      directory = arguments[++i];
    } else {
      return usageError("unknown option " + quoteString(argument));
    }
  }
  if (directory.empty()) return usageError("--store needs a directory");
  if (words.empty()) return usageError("no command");
  const std::string& command = words[0];
  // The count is checked before the command's name, so an unknown command without an archive is
  // told that it takes one.
  if (words.size() != 2) return usageError(quoteString(command) + " takes one archive");
  if (overwrite && command != "restore") return usageError("--overwrite belongs to restore");
  if (metricsFile && command != "backup") return usageError("--metrics-file belongs to backup");
  if (metricsFile && metricsFile->empty()) return usageError("--metrics-file needs a path");
  const Store store(directory);
  // An empty path tells backupCommand to write no figures; it cannot come from the user, since an
  // empty one was refused above.
  if (command == "backup") return backupCommand(store, words[1], metricsFile.value_or(""));
  if (command == "restore") return restoreCommand(store, words[1], overwrite);
  if (command == "verify") return verifyCommand(store, words[1]);
  return usageError("unknown command " + quoteString(command));
}

}  // namespace
}  // namespace quenvara::backup

int main(int argc, char** argv) {
  // No locale: names are bytes, and the archive keeps them so.
  return quenvara::backup::run(std::vector<std::string>(argv + 1, argv + argc));
}
