/* Runs one command with standard output sent to /dev/null and reports the
 * high-water marks of resident memory (VmHWM) of the command itself and of
 * the largest of its descendants (a scan's workers). VmHWM only grows, so
 * reading /proc/PID/status every few milliseconds while a process lives
 * misses at most what it adds in its last few milliseconds; a sum over the
 * tree would instead count which heavy inputs happen to overlap and pages
 * shared with other processes. Prints
 *   "PARENT_KIB LARGEST_CHILD_KIB CHILDREN MAXRSS_KIB WALL_SECONDS EXIT_STATUS"
 * where CHILDREN counts the descendants seen and MAXRSS_KIB is wait4's
 * ru_maxrss of the command: the largest of the command and its reaped
 * descendants, exact, a check on the two sampled figures.
 * Usage: process_peaks COMMAND [ARG...] */

#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "spawn_quiet.h"

enum { kMaxProcs = 1 << 15, kSampleMicroseconds = 5000 };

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

/* VmHWM of PID in KiB; 0 once it has exited (a zombie has none). */
static long hwm_kib(long pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

/* Pids seen as descendants of the command, to count them. */
static long seen[kMaxProcs];
static int seen_count;

static void note_seen(long pid) {
  for (int i = 0; i < seen_count; i++)
    if (seen[i] == pid) return;
  if (seen_count < kMaxProcs) seen[seen_count++] = pid;
}

/* The largest VmHWM among ROOT's descendants now alive. */
static long largest_descendant(long root) {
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
  long largest = 0;
  for (int i = 0; i < count; i++) {
    if (pids[i] == root) continue;
    /* Walk up; the tree is shallow (the command, its workers, rarely more). */
    for (long p = parents[i], depth = 0; p > 1 && depth < 16; depth++) {
      if (p == root) {
        const long kib = hwm_kib(pids[i]);
        if (kib > largest) largest = kib;
        note_seen(pids[i]);
        break;
      }
      int j = 0;
      while (j < count && pids[j] != p) j++;
      p = j < count ? parents[j] : -1;
    }
  }
  return largest;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = spawn_quiet("process_peaks: fork", argv + 1);
  if (pid < 0) return 2;
  long parent = 0, child = 0;
  int status = 0;
  struct rusage usage;
  for (;;) {
    /* WNOWAIT: the command stays a zombie until both samples are taken. */
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      perror("process_peaks: waitid");
      return 2;
    }
    const long p = hwm_kib(pid);
    if (p > parent) parent = p;
    const long c = largest_descendant(pid);
    if (c > child) child = c;
    if (info.si_pid == pid) break;
    usleep(kSampleMicroseconds);
  }
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("process_peaks: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall = seconds_between(&start, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%ld %ld %d %ld %.6f %d\n", parent, child, seen_count, usage.ru_maxrss, wall, code);
  return 0;
}
