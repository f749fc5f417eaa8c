// peak_rss REPORT CMD [ARGS...]: runs CMD with this process's standard streams, writes its peak
// resident memory in KiB to the file REPORT, and exits with its status.
//
// A child's peak resident memory counts the memory of whoever forked it, since a forked copy starts
// with its parent's pages; the test driver is a Python process many times the program's size, so
// it starts the program through this small launcher.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_rss REPORT CMD [ARGS...]\n", stderr);
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("peak_rss: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror("peak_rss: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("peak_rss: wait4");
    return 2;
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 ||
      std::fclose(report) != 0) {
    std::perror("peak_rss: report");
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
