/* Starting the measured command, shared by runstat and process_peaks: fork,
 * standard output to /dev/null, exec. */
#ifndef REELSIFT_BENCH_SPAWN_QUIET_H_
#define REELSIFT_BENCH_SPAWN_QUIET_H_

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

/* Runs ARGV[0] with ARGV, standard output sent to /dev/null; its pid, or
 * -1 (reported as WHO) when it cannot fork. A failed exec ends the child
 * with status 127. */
static pid_t spawn_quiet(const char* who, char** argv) {
  pid_t pid = fork();
  if (pid < 0) {
    perror(who);
    return -1;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
      perror("/dev/null");
      _exit(127);
    }
    close(null_fd);
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(127);
  }
  return pid;
}

static double seconds_between(const struct timespec* start, const struct timespec* end) {
  return (double)(end->tv_sec - start->tv_sec) + (end->tv_nsec - start->tv_nsec) / 1e9;
}

#endif /* REELSIFT_BENCH_SPAWN_QUIET_H_ */
