// The cheapest strategy: one line of output, exit status 0.
#include <unistd.h>

int main() {
  static const char line[] = "ok\n";
  return ::write(STDOUT_FILENO, line, sizeof line - 1) == sizeof line - 1 ? 0 : 1;
}
