/* The floor for any payload copier built on libavformat: open, probe, then
 * write every demuxed packet's payload to the output through a 1 MiB buffer.
 * Nothing else: no per-packet allocation, one packet reused for the whole
 * run. With --progress it also does the observable work the tool must do:
 * the payload is handed out in reads of at most 32 KiB, and after each read
 * one write(2) of "\rWritten: N bytes" goes to standard output. Without it,
 * no progress text at all.
 * Usage: limit [--progress] INPUT OUTPUT */

#include <errno.h>
#include <fcntl.h>
#include <libavformat/avformat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kBufferSize = 1 << 20, kReadSize = 32768 };

static int write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("limit: write");
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* One progress write per read of at most kReadSize bytes of the packet. */
static void report_reads(size_t size, long long* total) {
  char text[64];
  for (size_t done = 0; done < size; done += kReadSize) {
    const size_t n = size - done < kReadSize ? size - done : kReadSize;
    *total += (long long)n;
    const int len = snprintf(text, sizeof text, "\rWritten: %lld bytes", *total);
    if (write_all(STDOUT_FILENO, (const uint8_t*)text, (size_t)len) != 0) return;
  }
}

int main(int argc, char** argv) {
  int progress = 0;
  if (argc == 4 && strcmp(argv[1], "--progress") == 0) {
    progress = 1;
    argv++;
    argc--;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s [--progress] INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  AVFormatContext* in = NULL;
  int ret = avformat_open_input(&in, argv[1], NULL, NULL);
  if (ret < 0 || (ret = avformat_find_stream_info(in, NULL)) < 0) {
    fprintf(stderr, "limit: %s: %s\n", argv[1], av_err2str(ret));
    avformat_close_input(&in);
    return 1;
  }
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror(argv[2]);
    avformat_close_input(&in);
    return 1;
  }
  uint8_t* buf = malloc(kBufferSize);
  AVPacket* pkt = av_packet_alloc();
  if (!buf || !pkt) {
    fprintf(stderr, "limit: out of memory\n");
    return 1;
  }
  size_t used = 0;
  long long total = 0;
  int failed = 0;
  while ((ret = av_read_frame(in, pkt)) >= 0) {
    if (pkt->stream_index >= 0 && (unsigned)pkt->stream_index < in->nb_streams && pkt->size > 0) {
      const size_t size = (size_t)pkt->size;
      if (size > kBufferSize - used) {
        if (write_all(fd, buf, used) != 0) failed = 1;
        used = 0;
      }
      if (size >= kBufferSize) {
        if (write_all(fd, pkt->data, size) != 0) failed = 1;
      } else {
        memcpy(buf + used, pkt->data, size);
        used += size;
      }
      if (progress) report_reads(size, &total);
    }
    av_packet_unref(pkt);
    if (failed) break;
  }
  if (!failed && ret != AVERROR_EOF) {
    fprintf(stderr, "limit: %s: %s\n", argv[1], av_err2str(ret));
    failed = 1;
  }
  if (!failed && write_all(fd, buf, used) != 0) failed = 1;
  if (close(fd) != 0) {
    perror("limit: close");
    failed = 1;
  }
  av_packet_free(&pkt);
  free(buf);
  avformat_close_input(&in);
  return failed;
}
