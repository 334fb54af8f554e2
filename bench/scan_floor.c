/* The floor for describing many files with libavformat: JOBS processes,
 * forked once after the libraries are loaded, each taking the next name of
 * the list when it has finished one (a shared counter, as the tool's workers
 * are each handed the next input when they answer), opening and probing it,
 * then closing it. No isolation, no output, no directory walk. The list is
 * read whole before the fork. Exit status 0 when every file was probed.
 * Usage: scan_floor JOBS LIST   (LIST: file names, NUL-separated) */

#define _GNU_SOURCE
#include <libavformat/avformat.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct names {
  char** at;
  size_t count;
};

/* Reads the NUL-separated list at PATH; 0 on success. */
static int read_list(const char* path, struct names* out) {
  FILE* list = fopen(path, "rb");
  if (!list) {
    perror(path);
    return -1;
  }
  size_t cap = 0;
  char* name = NULL;
  size_t name_cap = 0;
  ssize_t len;
  while ((len = getdelim(&name, &name_cap, '\0', list)) > 0) {
    if (name[len - 1] == '\0') len--;
    if (len == 0) continue;
    if (out->count == cap) {
      cap = cap ? 2 * cap : 1024;
      char** grown = realloc(out->at, cap * sizeof *grown);
      if (!grown) {
        perror("scan_floor: list");
        free(name);
        fclose(list);
        return -1;
      }
      out->at = grown;
    }
    out->at[out->count] = strndup(name, (size_t)len);
    if (!out->at[out->count]) {
      perror("scan_floor: list");
      free(name);
      fclose(list);
      return -1;
    }
    out->count++;
  }
  const int failed = ferror(list);
  if (failed) perror(path);
  free(name);
  fclose(list);
  return failed ? -1 : 0;
}

/* Probes names until the shared counter NEXT runs past the list. */
static int probe_next(const struct names* names, atomic_size_t* next) {
  int failed = 0;
  for (size_t i; (i = atomic_fetch_add(next, 1)) < names->count;) {
    AVFormatContext* fc = NULL;
    int ret = avformat_open_input(&fc, names->at[i], NULL, NULL);
    if (ret >= 0) ret = avformat_find_stream_info(fc, NULL);
    if (ret < 0) {
      fprintf(stderr, "scan_floor: %s: %s\n", names->at[i], av_err2str(ret));
      failed = 1;
    }
    avformat_close_input(&fc);
  }
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 3 || atol(argv[1]) < 1) {
    fprintf(stderr, "usage: %s JOBS LIST\n", argv[0]);
    return 2;
  }
  const long jobs = atol(argv[1]);
  av_log_set_level(AV_LOG_ERROR);
  struct names names = {NULL, 0};
  if (read_list(argv[2], &names) != 0) return 2;
  atomic_size_t* next =
      mmap(NULL, sizeof *next, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (next == MAP_FAILED) {
    perror("scan_floor: mmap");
    return 2;
  }
  atomic_init(next, 0);
  int failed = 0;
  for (long job = 0; job < jobs; job++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("scan_floor: fork");
      failed = 2;
      break;
    }
    if (pid == 0) _exit(probe_next(&names, next));
  }
  int status = 0;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed |= 1;
  munmap(next, sizeof *next);
  for (size_t i = 0; i < names.count; i++) free(names.at[i]);
  free(names.at);
  return failed;
}
