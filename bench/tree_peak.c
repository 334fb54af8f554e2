/* Runs one command with standard output sent to /dev/null and samples the
 * memory of its whole process tree every 10 ms: the sum of the proportional
 * set sizes (Pss, /proc/PID/smaps_rollup) of the command and all of its
 * descendants, so pages shared between workers count once. Prints
 * "PEAK_PSS_KIB WALL_SECONDS EXIT_STATUS".
 * Usage: tree_peak COMMAND [ARG...] */

#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "spawn_quiet.h"

enum { kMaxProcs = 1 << 15 };

/* The parent pid of PID, or -1. */
static long parent_of(long pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* close_paren = strrchr(buf, ')');
  long ppid = -1;
  if (!close_paren || sscanf(close_paren + 1, " %*c %ld", &ppid) != 1) return -1;
  return ppid;
}

static long pss_kib(long pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%ld/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Pss: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

/* Sum of Pss over ROOT and its descendants. */
static long tree_pss(long root) {
  static long pids[kMaxProcs], parents[kMaxProcs];
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  for (struct dirent* e; (e = readdir(proc)) != NULL && count < kMaxProcs;) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    pids[count] = pid;
    parents[count++] = parent_of(pid);
  }
  closedir(proc);
  long total = 0;
  for (int i = 0; i < count; i++) {
    /* Walk up; the tree is shallow (the command, its workers, rarely more). */
    for (long p = pids[i], depth = 0; p > 1 && depth < 16; depth++) {
      if (p == root) {
        total += pss_kib(pids[i]);
        break;
      }
      int j = 0;
      while (j < count && pids[j] != p) j++;
      p = j < count ? parents[j] : -1;
    }
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = spawn_quiet("tree_peak: fork", argv + 1);
  if (pid < 0) return 2;
  long peak = 0;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    long now = tree_pss(pid);
    if (now > peak) peak = now;
    usleep(10000);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall = seconds_between(&start, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%ld %.6f %d\n", peak, wall, code);
  return 0;
}
