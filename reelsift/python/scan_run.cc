#include "reelsift/python/scan_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "reelsift/base/system_error.h"

namespace reelsift::python {

// The engine's records into the socket the host reads: kept while the host
// is behind, which holds the engine back (SinkWait::Blocked).
class SocketSink final : public scan::RecordSink {
 public:
  explicit SocketSink(base::Descriptor socket) : socket_(std::move(socket)) {}

  [[nodiscard]] base::Error Take(const scan::Record& record, const scan::ScanTally&) override {
    kept_.append(record.Line);
    return Flush();
  }

  scan::SinkWait Waiting() const override {
    return {.Fd = socket_.Get(), .Blocked = written_ < kept_.size()};
  }

  [[nodiscard]] base::Error AfterWait(short revents, const scan::ScanTally&) override {
    // The host stopped reading: the stop it asked for ends the scan.
    if ((revents & (POLLERR | POLLHUP)) != 0) return {};
    return Flush();
  }

  // The host sees the end of the records (once no forked copy holds it).
  void Close() noexcept { socket_.Reset(); }

 private:
  base::Error Flush() {
    while (written_ < kept_.size()) {
      ssize_t n = ::send(socket_.Get(), kept_.data() + written_, kept_.size() - written_,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      // A host gone away is a stop (asked for before it let go), not a failure.
      if (n < 0 && errno == EPIPE) {
        kept_.clear();
        written_ = 0;
        return {};
      }
      if (n < 0) return base::SystemError::FromErrno("send", "the scan's records", errno);
      written_ += static_cast<size_t>(n);
    }
    kept_.clear();
    written_ = 0;
    return {};
  }

  base::Descriptor socket_;
  std::string kept_;
  size_t written_ = 0;
};

namespace {

base::Error Failed(const char* op, const char* what) {
  return base::SystemError::FromErrno(op, what, errno);
}

// The runs alive in this process, for the child's side of a fork. The lock
// is taken around the fork itself, so the child finds the list whole.
std::mutex live_runs_lock;
std::vector<ScanRun*>& LiveRuns() {
  static std::vector<ScanRun*> runs;
  return runs;
}

void LockLiveRuns() noexcept { live_runs_lock.lock(); }
void UnlockLiveRuns() noexcept { live_runs_lock.unlock(); }

}  // namespace

// A child holding the names pipe's write end or the engine's end of the
// records socket would keep the parent's engine waiting for more names,
// and the parent's reader for the end of the records, as long as it lives.
void LetGoOfEveryRunInChild() noexcept {
  for (ScanRun* run : LiveRuns()) run->LetGoInChild();
  UnlockLiveRuns();
}

namespace {

void WatchForks() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::pthread_atfork(LockLiveRuns, UnlockLiveRuns, LetGoOfEveryRunInChild); });
}

}  // namespace

base::Result<std::unique_ptr<ScanRun>> ScanRun::Start(const scan::EngineOptions& options,
                                                      ScanRunOptions run_options) {
  WatchForks();
  int names[2] = {-1, -1};
  if (::pipe2(names, O_CLOEXEC) != 0) return Failed("pipe2", "the scan's names");
  base::Descriptor names_read(names[0]);
  base::Descriptor names_write(names[1]);
  int records[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, records) != 0) {
    return Failed("socketpair", "the scan's records");
  }
  base::Descriptor records_read(records[0]);
  base::Descriptor records_write(records[1]);
  // The host writes without blocking and waits on the descriptor itself.
  int flags = ::fcntl(names_write.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(names_write.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Failed("fcntl", "the scan's names");
  }
  // The file list opens a descriptor of its own on the pipe's read end.
  base::Result<scan::Inputs> inputs =
      scan::Inputs::Open({}, "/proc/self/fd/" + std::to_string(names_read.Get()), '\0',
                         {.Exclude = {},
                          .Frames = run_options.Frames || run_options.Keyframes,
                          .Keyframes = run_options.Keyframes,
                          .FirstFrame = run_options.FirstFrame,
                          .Verify = run_options.Verify,
                          .DecodeThreads = run_options.DecodeThreads});
  names_read.Reset();
  if (!inputs.ok()) return inputs.error();
  auto sink = std::make_unique<SocketSink>(std::move(records_write));
  auto run =
      std::make_unique<ScanRun>(Key{}, std::move(*inputs), options, std::move(run_options),
                                std::move(names_write), std::move(records_read), std::move(sink));

  // The thread starts with every signal blocked: they are the host's.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  if (int e = ::pthread_sigmask(SIG_SETMASK, &all, &old); e != 0) {
    return base::SystemError::FromErrno("pthread_sigmask", "the scan's thread", e);
  }
  base::Error started;
  try {
    run->thread_ = std::thread([r = run.get()] { r->Body(); });
  } catch (const std::system_error& e) {
    started = base::SystemError::FromErrno("pthread_create", "the scan's thread", e.code().value());
  }
  if (int e = ::pthread_sigmask(SIG_SETMASK, &old, nullptr); e != 0 && !started) {
    started = base::SystemError::FromErrno("pthread_sigmask", "the scan's thread", e);
  }
  if (started) return started;
  return run;
}

ScanRun::ScanRun(Key, scan::Inputs inputs, const scan::EngineOptions& options,
                 ScanRunOptions run_options, base::Descriptor names, base::Descriptor records,
                 std::unique_ptr<SocketSink> sink)
    : inputs_(std::move(inputs)),
      options_(options),
      catalog_(std::move(run_options.Catalog)),
      roots_(std::move(run_options.Roots)),
      names_(std::move(names)),
      records_(std::move(records)),
      creator_(::getpid()),
      sink_(std::move(sink)) {
  control_.StopRequested = [this] { return stop_.load() ? SIGINT : 0; };
  control_.Notice = [this](const std::string& text) { notice_ = text; };
  std::lock_guard lock(live_runs_lock);
  LiveRuns().push_back(this);
}

ScanRun::~ScanRun() {
  Stop();
  Join();
  CloseNames();
  std::lock_guard lock(live_runs_lock);
  std::erase(LiveRuns(), this);
}

bool ScanRun::InForkedChild() const noexcept { return ::getpid() != creator_; }

void ScanRun::LetGoInChild() noexcept {
  names_.Reset();
  records_.Reset();
  sink_->Close();
}

void ScanRun::Body() {
  if (catalog_) {
    catalog::CatalogScanOptions reuse{.Changes = false, .Roots = std::move(roots_)};
    summary_ = catalog::Scan(*catalog_, inputs_, reuse, options_, *sink_, control_);
    // Free for the host's next scan once this one has ended.
    catalog_.reset();
  } else {
    summary_ = scan::Run(inputs_, options_, *sink_, control_);
  }
  sink_->Close();
}

void ScanRun::CloseNames() noexcept { names_.Reset(); }

void ScanRun::Stop() noexcept {
  // A child's shutdown would end the socket for the parent too.
  if (InForkedChild()) return;
  if (stop_.exchange(true)) return;
  // The engine watches its end of the socket: the hang-up wakes its wait.
  // The descriptor stays open, so a reader elsewhere sees an end, not a
  // reused number.
  if (records_) ::shutdown(records_.Get(), SHUT_RDWR);
}

const scan::ScanSummary& ScanRun::Join() {
  // The thread is the parent's: a child has nothing to wait for.
  if (!InForkedChild() && thread_.joinable()) thread_.join();
  return summary_;
}

}  // namespace reelsift::python
