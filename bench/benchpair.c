// benchpair: times a program beside its floor, as whole processes, and prints one row.
//
//   benchpair [-n ROUNDS] [-i INPUT_A] [-j INPUT_B] [-r DIR] [-c OUTDIR] [-t TSV] NAME CMD_A... [--
//   CMD_B...]
//
// Runs of A and B alternate (A B, then B A, ...), so that drift in the machine's speed falls on
// both alike. Each run gets its input file on standard input and /dev/null as standard output;
// its wall time is taken from just before the spawn to the end of wait4, and its peak resident
// size is the ru_maxrss that wait4 reports for it. The row shows the median time of each, the ratio
// A/B, and the largest peak resident size of each. The ratio is the median of the rounds' own
// ratios: the two runs of a round follow each other, so a load that comes and goes on a shared
// machine weighs on both alike and cancels out of their ratio.
//
//   -r DIR     empties DIR (a flat store) before every run, untimed, so each run starts alike
//   -c OUTDIR  first runs each program once, untimed, with its output in OUTDIR/NAME.a and .b, and
//              fails if the two outputs differ: a floor must write exactly what the program writes
//   -t TSV     appends "NAME median_a median_b ratio peak_a peak_b" (seconds, KiB) to TSV
//
// Without CMD_B only A is run, and the B columns stay empty.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void die(const char* what, const char* detail) {
  fprintf(stderr, "benchpair: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Removes every entry of a flat directory (files, links, empty subdirectories).
static void emptyDirectory(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) die("cannot open the directory to empty", path);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(dir), entry->d_name, 0) != 0 &&
        unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0)
      die("cannot empty the directory", strerror(errno));
  }
  closedir(dir);
}

struct Run {
  double seconds;
  long peakKiB;
};

static struct Run runOnce(char** argv, const char* input, const char* output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct Run run;
  const double start = now();
  pid_t pid;
  int error = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  if (error != 0) die(argv[0], strerror(error));
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) die("wait4", strerror(errno));
  run.seconds = now() - start;
  run.peakKiB = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    char detail[64];
    snprintf(detail, sizeof detail, "status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    die(argv[0], detail);
  }
  return run;
}

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, compareDoubles);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int sameFiles(const char* a, const char* b) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b, "rb");
  if (!fa || !fb) die("cannot reopen an output to compare", a);
  int same = 1;
  for (;;) {
    const int ca = getc(fa), cb = getc(fb);
    if (ca != cb) {
      same = 0;
      break;
    }
    if (ca == EOF) break;
  }
  fclose(fa);
  fclose(fb);
  return same;
}

static void formatPeak(char* out, size_t size, long kib) {
  if (kib < 0)
    snprintf(out, size, "-");
  else
    snprintf(out, size, "%.1f MiB", (double)kib / 1024.0);
}

int main(int argc, char** argv) {
  int rounds = 5;
  const char* inputA = "/dev/null";
  const char* inputB = NULL;
  const char* resetDir = NULL;
  const char* checkDir = NULL;
  const char* tsv = NULL;
  int option;
  while ((option = getopt(argc, argv, "+n:i:j:r:c:t:")) != -1) {
    switch (option) {
      case 'n':
        rounds = atoi(optarg);
        break;
      case 'i':
        inputA = optarg;
        break;
      case 'j':
        inputB = optarg;
        break;
      case 'r':
        resetDir = optarg;
        break;
      case 'c':
        checkDir = optarg;
        break;
      case 't':
        tsv = optarg;
        break;
      default:
        return 2;
    }
  }
  if (optind + 2 > argc || rounds < 1)
    die("usage: benchpair [options] NAME CMD_A... [-- CMD_B...]", NULL);
  const char* name = argv[optind];
  char** commandA = argv + optind + 1;
  char** commandB = NULL;
  for (char** arg = commandA; *arg; ++arg) {
    if (strcmp(*arg, "--") == 0) {
      *arg = NULL;
      commandB = arg + 1;
      if (!*commandB) die("no command after --", NULL);
      break;
    }
  }
  if (!inputB) inputB = inputA;

  if (checkDir) {
    char outA[4096], outB[4096];
    snprintf(outA, sizeof outA, "%s/%s.a", checkDir, name);
    snprintf(outB, sizeof outB, "%s/%s.b", checkDir, name);
    if (resetDir) emptyDirectory(resetDir);
    runOnce(commandA, inputA, outA);
    if (commandB) {
      if (resetDir) emptyDirectory(resetDir);
      runOnce(commandB, inputB, outB);
      if (!sameFiles(outA, outB)) die("the program and its floor wrote different output", outA);
    }
  }

  double* timesA = calloc((size_t)rounds, sizeof(double));
  double* timesB = calloc((size_t)rounds, sizeof(double));
  if (!timesA || !timesB) die("out of memory", NULL);
  long peakA = -1, peakB = -1;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int runA = (turn == 0) == (round % 2 == 0);
      if (!runA && !commandB) continue;
      if (resetDir) emptyDirectory(resetDir);
      const struct Run run =
          runOnce(runA ? commandA : commandB, runA ? inputA : inputB, "/dev/null");
      if (runA) {
        timesA[round] = run.seconds;
        if (run.peakKiB > peakA) peakA = run.peakKiB;
      } else {
        timesB[round] = run.seconds;
        if (run.peakKiB > peakB) peakB = run.peakKiB;
      }
    }
  }

  double* ratios = calloc((size_t)rounds, sizeof(double));
  if (!ratios) die("out of memory", NULL);
  for (int round = 0; round < rounds && commandB; ++round)
    ratios[round] = timesA[round] / timesB[round];
  const double ratioAB = commandB ? median(ratios, rounds) : 0;
  const double medianA = median(timesA, rounds);
  const double medianB = commandB ? median(timesB, rounds) : 0;
  char peakTextA[32], peakTextB[32], timeB[32], ratio[32];
  formatPeak(peakTextA, sizeof peakTextA, peakA);
  formatPeak(peakTextB, sizeof peakTextB, peakB);
  if (commandB) {
    snprintf(timeB, sizeof timeB, "%.3f", medianB * 1e3);
    snprintf(ratio, sizeof ratio, "%.3f", ratioAB);
  } else {
    snprintf(timeB, sizeof timeB, "-");
    snprintf(ratio, sizeof ratio, "-");
  }
  printf("%-22s %12.3f %12s %7s %12s %12s\n", name, medianA * 1e3, timeB, ratio, peakTextA,
         peakTextB);
  fflush(stdout);
  if (tsv) {
    FILE* out = fopen(tsv, "a");
    if (!out) die("cannot append to", tsv);
    fprintf(out, "%s\t%.9f\t%.9f\t%.6f\t%ld\t%ld\n", name, medianA, medianB, ratioAB, peakA, peakB);
    if (fclose(out) != 0) die("cannot write", tsv);
  }
  return 0;
}
