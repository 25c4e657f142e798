/* The floor of the strategy endpoint: the least work a run needs, in a loop.
   Each run spawns the program with its standard output on a pipe, reads the
   pipe to end of file and reaps the child; IN_FLIGHT threads do so at once.
   Prints the runs per second over the whole time.

     floor PROGRAM SECONDS IN_FLIGHT */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const char* program;
static double seconds;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what, int error) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(error));
  exit(1);
}

/* One run as the endpoint makes it: same arguments, output read to the end. */
static void run_once(void) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  /* dup2 clears close-on-exec on the copy only. */
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* argv[] = {(char*)program, "{\"n\":1}", "{\"x\":\"1\"}", NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("posix_spawn", rc);
  close(fds[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno != EINTR) die("read", errno);
  }
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid", errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "floor: %s did not exit with status 0\n", program);
    exit(1);
  }
}

static void* loop(void* count) {
  double end = now() + seconds;
  unsigned long runs = 0;
  while (now() < end) {
    run_once();
    ++runs;
  }
  *(unsigned long*)count = runs;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor PROGRAM SECONDS IN_FLIGHT\n");
    return 2;
  }
  program = argv[1];
  seconds = atof(argv[2]);
  int in_flight = atoi(argv[3]);
  if (seconds <= 0 || in_flight < 1 || in_flight > 64) {
    fprintf(stderr, "floor: bad SECONDS or IN_FLIGHT\n");
    return 2;
  }
  pthread_t threads[64];
  unsigned long counts[64] = {0};
  double start = now();
  for (int i = 0; i < in_flight; ++i) {
    int rc = pthread_create(&threads[i], NULL, loop, &counts[i]);
    if (rc != 0) die("pthread_create", rc);
  }
  unsigned long total = 0;
  for (int i = 0; i < in_flight; ++i) {
    pthread_join(threads[i], NULL);
    total += counts[i];
  }
  printf("%.1f\n", (double)total / (now() - start));
  return 0;
}
