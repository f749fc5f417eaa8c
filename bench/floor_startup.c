// Start-up floor: what a session of just `exit` cannot avoid. Greets, reads the line, says goodbye.
#include <unistd.h>

int main(void) {
  static const char banner[] = "Welcome to Quenvara\n";
  static const char goodbye[] = "Goodbye.\n";
  char line[4096];
  if (write(1, banner, sizeof banner - 1) < 0) return 1;
  if (read(0, line, sizeof line) < 0) return 1;
  if (write(1, goodbye, sizeof goodbye - 1) < 0) return 1;
  return 0;
}
