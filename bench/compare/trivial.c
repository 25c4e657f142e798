/* The trivial compiled strategy of the comparison: one short line, exit
   status 0. Built static so that starting it costs no dynamic loading. */
#include <unistd.h>

int main(void) {
  static const char line[] = "ok\n";
  return write(STDOUT_FILENO, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
