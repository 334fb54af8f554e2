/* The floor for describing many files with libavformat: JOBS processes,
 * forked once, each opening and probing its share of the list (every
 * JOBS-th name) in a loop, then closing it. No isolation, no output, no
 * directory walk. Exit status 0 when every file was probed.
 * Usage: scan_floor JOBS LIST   (LIST: file names, NUL-separated) */

#include <libavformat/avformat.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static int probe_share(FILE* list, long jobs, long share) {
  char* name = NULL;
  size_t cap = 0;
  int failed = 0;
  for (long i = 0; getdelim(&name, &cap, '\0', list) > 0; i++) {
    if (i % jobs != share) continue;
    AVFormatContext* fc = NULL;
    int ret = avformat_open_input(&fc, name, NULL, NULL);
    if (ret >= 0) ret = avformat_find_stream_info(fc, NULL);
    if (ret < 0) {
      fprintf(stderr, "scan_floor: %s: %s\n", name, av_err2str(ret));
      failed = 1;
    }
    avformat_close_input(&fc);
  }
  free(name);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 3 || atol(argv[1]) < 1) {
    fprintf(stderr, "usage: %s JOBS LIST\n", argv[0]);
    return 2;
  }
  const long jobs = atol(argv[1]);
  av_log_set_level(AV_LOG_ERROR);
  for (long share = 0; share < jobs; share++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("scan_floor: fork");
      return 2;
    }
    if (pid == 0) {
      FILE* list = fopen(argv[2], "rb");
      if (!list) {
        perror(argv[2]);
        _exit(2);
      }
      const int failed = probe_share(list, jobs, share);
      fclose(list);
      _exit(failed);
    }
  }
  int failed = 0, status = 0;
  while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return failed;
}
