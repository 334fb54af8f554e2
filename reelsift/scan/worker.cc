#include "reelsift/scan/worker.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "reelsift/base/out_of_memory.h"
#include "reelsift/ffmpeg/log_capture.h"
#include "reelsift/scan/failures.h"
#include "reelsift/stream/probe.h"
#include "reelsift/stream/scan_record.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REELSIFT_SCAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REELSIFT_SCAN_SANITIZED 1
#endif
#endif
#ifndef REELSIFT_SCAN_SANITIZED
#define REELSIFT_SCAN_SANITIZED 0
#endif

namespace reelsift::scan {
namespace {

bool ReadExact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The next task's payload; nothing when the parent closed the socket.
std::optional<std::string> ReceiveFrame(int fd) {
  char prefix[4];
  if (!ReadExact(fd, prefix, sizeof prefix)) return std::nullopt;
  uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint64_t{static_cast<unsigned char>(prefix[i])} << (8 * i);
  if (length > kMaxFramePayload) return std::nullopt;
  std::string payload(length, '\0');
  if (!ReadExact(fd, payload.data(), length)) return std::nullopt;
  return payload;
}

// The worker's size now (virtual), in bytes; 0 when unknown.
uint64_t AddressSpaceNow() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long pages = 0;
  int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return 0;
  return uint64_t{pages} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void CapMemory(uint64_t max_memory_mib) {
  if (REELSIFT_SCAN_SANITIZED) return;
  rlim_t cap = AddressSpaceNow() + (max_memory_mib << 20);
  rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
}

void OutOfMemory() { base::DieOutOfMemory(); }

// Standard input and output belong to the parent: a worker neither reads the
// file list nor writes a byte that could land between two lines.
void DetachStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

void SetUpSignals(pid_t parent) {
  // The parent ends the scan on an interrupt or a hang-up, which reach the
  // whole process group; a worker must not end first and look like a crash.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(0);  // the parent went before the line above
}

}  // namespace

Answer DescribeTask(const Task& task) {
  stream::ScanRecord record;
  record.Path = task.Path;
  record.Size = task.Size;
  base::Result<stream::Probe> probe =
      stream::ProbeInput(task.Path, stream::ProbeOptions{.LocalOnly = task.LocalOnly});
  if (probe.ok()) {
    record.Description = std::move(*probe);
  } else {
    record.Failure = stream::ScanFailureFromProbeError(probe.error());
  }
  record.Diagnostics = ffmpeg::TakeLogLines();
  Answer answer;
  if (record.Failure) answer.Stage = record.Failure->Stage;
  answer.Line = stream::ScanRecordJsonLine(record);
  return answer;
}

void RunWorker(int socket, pid_t parent, uint64_t max_memory_mib) {
  SetUpSignals(parent);
  DetachStandardStreams();
  base::SetOutOfMemoryExitStatus(kWorkerOutOfMemoryExit);
  std::set_new_handler(OutOfMemory);
  CapMemory(max_memory_mib);
  ffmpeg::CaptureLog(kMaxDiagnostics, kMaxDiagnosticBytes);

  while (std::optional<std::string> payload = ReceiveFrame(socket)) {
    std::optional<Task> task = DecodeTask(*payload);
    if (!task) break;
    if (!SendAll(socket, Frame(EncodeAnswer(DescribeTask(*task))))) break;
  }
  ::close(socket);
  // A sanitizer build checks the worker for leaks on the way out; otherwise
  // there is nothing to flush or release that the kernel does not.
  if (REELSIFT_SCAN_SANITIZED) std::exit(0);
  ::_exit(0);
}

}  // namespace reelsift::scan
