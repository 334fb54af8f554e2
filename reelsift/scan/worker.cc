#include "reelsift/scan/worker.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

#include "reelsift/base/descriptor.h"
#include "reelsift/base/out_of_memory.h"
#include "reelsift/base/system_error.h"
#include "reelsift/ffmpeg/log_capture.h"
#include "reelsift/scan/failures.h"
#include "reelsift/scan/record.h"
#include "reelsift/stream/probe.h"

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
#if REELSIFT_SCAN_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace reelsift::scan {
namespace {

base::Error Failed(const char* op, const char* what) {
  return base::SystemError::FromErrno(op, what, errno);
}

// The stop signals reach the whole process group (a terminal's ^C,
// `timeout`, systemd, kill -TERM -PGID); the parent decides what they
// mean, so a worker ignores them. It started with them blocked, so none
// could end it before this. SIGPIPE is ignored too: a write to a closed
// socket is a failed write.
base::Error IgnoreStopSignals() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(sig, &ignore, nullptr) != 0) return Failed("sigaction", sigabbrev_np(sig));
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return Failed("sigprocmask", "worker");
  return {};
}

base::Error CheckSocket(int socket) {
  struct stat st {};
  if (::fstat(socket, &st) != 0) return Failed("fstat", "the worker's socket");
  if (!S_ISSOCK(st.st_mode)) {
    return base::SystemError::FromErrno("fstat", "the worker's socket", ENOTSOCK);
  }
  return {};
}

// The worker's size now (virtual), in bytes.
base::Result<uint64_t> AddressSpaceNow() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return Failed("open", "/proc/self/statm");
  unsigned long pages = 0;
  int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return base::SystemError::FromErrno("read", "/proc/self/statm", EINVAL);
  return uint64_t{pages} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

base::Error CapMemory(uint64_t max_memory_mib) {
  if (REELSIFT_SCAN_SANITIZED) return {};
  base::Result<uint64_t> now = AddressSpaceNow();
  if (!now.ok()) return now.error();
  rlimit current{};
  if (::getrlimit(RLIMIT_AS, &current) != 0) return Failed("getrlimit", "RLIMIT_AS");
  rlimit limit = AddressSpaceCap(*now, max_memory_mib, current);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return Failed("setrlimit", "RLIMIT_AS");
  return {};
}

void OutOfMemory() { base::DieOutOfMemory(); }

Answer AnswerFor(const scan::ScanRecord& record) {
  Answer answer;
  if (record.Failure()) answer.Stage = record.Failure()->Stage;
  answer.Line = scan::ScanRecordJsonLine(record);
  return answer;
}

// The stage byte of the answer's payload.
constexpr size_t kAnswerOverhead = 1;

int SetUpFailed(int fd, const base::Error& error) {
  std::string text = "reelsift-scan-worker: " + error.Text() + "\n";
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  }
  return kWorkerSetupExit;
}

}  // namespace

rlimit AddressSpaceCap(uint64_t size_now, uint64_t max_memory_mib, const rlimit& current) {
  rlim_t cap = size_now + (max_memory_mib << 20);
  // Lower limits set from outside (ulimit -v, a batch scheduler's) stay:
  // the hard one cannot be raised, and the soft one was asked for.
  rlimit limit{std::min(cap, current.rlim_cur), std::min(cap, current.rlim_max)};
  return limit;
}

Answer DescribeTask(const Task& task, StandardErrorCapture* standard_error) {
  scan::ScanRecord record;
  record.Path = task.Path;
  record.Size = task.Size;
  if (task.FirstFrameCrashed) record.CrashedPass = "first_frame";
  std::optional<int64_t> bytes_read;
  base::Result<stream::Probe> probe =
      stream::ProbeInput(task.Path,
                         stream::ProbeOptions{.LocalOnly = task.LocalOnly,
                                              .Frames = task.Frames,
                                              .Keyframes = task.Keyframes,
                                              .OpenedFile = task.Source ? task.Source->Get() : -1,
                                              .Verify = task.Verify,
                                              .DecodeThreads = task.DecodeThreads,
                                              .FirstFrame = task.FirstFrame},
                         bytes_read);
  const bool system_refused = errno == ENOMEM;
  if (task.Verify != stream::VerifyLevel::kNone) {
    if (probe.ok()) {
      record.Verify = std::move(probe->Verify);
      probe->Verify.reset();
    } else {
      record.Verify = stream::JudgeUnopened(probe.error(), task.LocalOnly ? task.Path : "");
      record.Verify->Level = task.Verify;
    }
  }
  scan::SetProbeOutcome(record, std::move(probe), bytes_read);
  auto* failure = std::get_if<scan::ScanFailure>(&record.Outcome);
  if (failure && failure->Code == AVERROR(ENOMEM) && system_refused) {
    failure->Stage = scan::FailureStage::kMemory;
  }
  record.Diagnostics = ffmpeg::TakeLogLines();
  if (standard_error) {
    size_t room = kMaxDiagnostics - std::min(kMaxDiagnostics, record.Diagnostics.size());
    for (std::string& line : standard_error->TakeLines(room, kMaxDiagnosticBytes)) {
      record.Diagnostics.push_back(std::move(line));
    }
  }
  Answer answer = AnswerFor(record);
  if (answer.Line.size() + kAnswerOverhead > kMaxFramePayload) {
    // Huge tag values (a title of many megabytes) are the input's, valid
    // or not; the record says the description was there but too large.
    // The path and the bounded diagnostics fit: a task's frame held the path.
    std::string size = std::to_string(answer.Line.size());
    answer = {};
    record.FailureBytesRead = record.Description()->BytesRead;
    record.Outcome = scan::ScanFailure{scan::FailureStage::kProbe, std::nullopt,
                                         "description too large: its record takes " + size +
                                             " bytes, over the limit of " +
                                             std::to_string(kMaxFramePayload >> 20) + " MiB"};
    answer = AnswerFor(record);
  }
  return answer;
}

namespace {

// RunWorker from the point where its standard error is taken over.
int ServeTasks(int socket, uint64_t max_memory_mib, const TaskStarting& task_starting) {
  base::Result<StandardErrorCapture> standard_error = StandardErrorCapture::Start();
  if (!standard_error.ok()) return SetUpFailed(STDERR_FILENO, standard_error.error());
  int original_error = standard_error->Original();
#if REELSIFT_SCAN_SANITIZED
  // A sanitizer's report must reach the developer, not a record.
  if (original_error >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original_error)));
  }
#endif
  base::SetOutOfMemoryExitStatus(kWorkerOutOfMemoryExit);
  std::set_new_handler(OutOfMemory);
  if (base::Error e = CapMemory(max_memory_mib)) return SetUpFailed(original_error, e);
  ffmpeg::CaptureLog(kMaxDiagnostics, kMaxDiagnosticBytes);
  // Set up: the parent counts an input's time from here on.
  if (!SendFrame(socket, Frame(kReadyPayload))) return 0;

  std::string inbox;
  std::deque<base::Descriptor> received;
  bool broken = false;
  while (std::optional<std::string> payload = ReadFrame(socket, inbox, received, broken)) {
    std::optional<Task> task = DecodeTask(*payload, received);
    if (!task) break;
    if (task_starting) task_starting(*task);
    if (!SendFrame(socket, Frame(EncodeAnswer(DescribeTask(*task, &*standard_error))))) break;
  }
  return 0;
}

}  // namespace

int RunWorker(int socket, pid_t parent, uint64_t max_memory_mib,
              const TaskStarting& task_starting) {
  if (base::Error e = IgnoreStopSignals()) return SetUpFailed(STDERR_FILENO, e);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return SetUpFailed(STDERR_FILENO, Failed("prctl", "PR_SET_PDEATHSIG"));
  }
  // The parent went before the line above: nobody waits for an answer.
  if (::getppid() != parent) return 0;
  if (base::Error e = CheckSocket(socket)) return SetUpFailed(STDERR_FILENO, e);
  int status = ServeTasks(socket, max_memory_mib, task_starting);
  base::Descriptor(socket).Reset();
#if REELSIFT_SCAN_SANITIZED
  // Standard error is the original again, for the leak check at exit.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
#endif
  return status;
}

}  // namespace reelsift::scan
