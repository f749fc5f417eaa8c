// Preloaded into the program (LD_PRELOAD), this makes fallocate() answer EOPNOTSUPP, as a file
// system that cannot reserve space does: put then takes its plain order, cutting the item to
// nothing before it writes, with no reservation. bench.sh times the same puts with and without it,
// so the difference is what the reservation costs.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>

int fallocate(int fd, int mode, off_t offset, off_t length) {
  (void)fd;
  (void)mode;
  (void)offset;
  (void)length;
  errno = EOPNOTSUPP;
  return -1;
}
