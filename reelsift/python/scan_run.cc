#include "reelsift/python/scan_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::python {

// The engine's records into the socket the host reads: kept while the host
// is behind, which holds the engine back (SinkWait::Blocked).
class SocketSink final : public scan::RecordSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  SocketSink(const SocketSink&) = delete;
  SocketSink& operator=(const SocketSink&) = delete;
  ~SocketSink() override { Close(); }

  [[nodiscard]] base::Error Take(const scan::Record& record, const scan::ScanTally&) override {
    kept_.append(record.Line);
    return Flush();
  }

  scan::SinkWait Waiting() const override {
    return {.Fd = fd_, .Blocked = written_ < kept_.size()};
  }

  [[nodiscard]] base::Error AfterWait(short revents, const scan::ScanTally&) override {
    // The host stopped reading: the stop it asked for ends the scan.
    if ((revents & (POLLERR | POLLHUP)) != 0) return {};
    return Flush();
  }

  // The host sees the end of the records.
  void Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  base::Error Flush() {
    while (written_ < kept_.size()) {
      ssize_t n = ::send(fd_, kept_.data() + written_, kept_.size() - written_,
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

  int fd_ = -1;
  std::string kept_;
  size_t written_ = 0;
};

namespace {

base::Error Failed(const char* op, const char* what) {
  return base::SystemError::FromErrno(op, what, errno);
}

void CloseQuietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace

base::Result<std::unique_ptr<ScanRun>> ScanRun::Start(const scan::EngineOptions& options,
                                                      ScanRunOptions run_options) {
  int names[2] = {-1, -1};
  if (::pipe2(names, O_CLOEXEC) != 0) return Failed("pipe2", "the scan's names");
  int records[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, records) != 0) {
    base::Error e = Failed("socketpair", "the scan's records");
    CloseQuietly(names[0]);
    CloseQuietly(names[1]);
    return e;
  }
  auto close_all = [&] {
    for (int fd : {names[0], names[1], records[0], records[1]}) CloseQuietly(fd);
  };
  // The host writes without blocking and waits on the descriptor itself.
  int flags = ::fcntl(names[1], F_GETFL);
  if (flags < 0 || ::fcntl(names[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    base::Error e = Failed("fcntl", "the scan's names");
    close_all();
    return e;
  }
  // The file list opens a descriptor of its own on the pipe's read end.
  base::Result<scan::Inputs> inputs =
      scan::Inputs::Open({}, "/proc/self/fd/" + std::to_string(names[0]), '\0',
                         {.Exclude = {},
                          .Frames = run_options.Frames || run_options.Keyframes,
                          .Keyframes = run_options.Keyframes});
  CloseQuietly(names[0]);
  names[0] = -1;
  if (!inputs.ok()) {
    close_all();
    return inputs.error();
  }
  auto sink = std::make_unique<SocketSink>(records[1]);
  auto run = std::make_unique<ScanRun>(Key{}, std::move(*inputs), options, std::move(run_options),
                                       names[1], records[0], std::move(sink));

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
                 ScanRunOptions run_options, int names_fd, int records_fd,
                 std::unique_ptr<SocketSink> sink)
    : inputs_(std::move(inputs)),
      options_(options),
      catalog_(std::move(run_options.Catalog)),
      roots_(std::move(run_options.Roots)),
      names_fd_(names_fd),
      records_fd_(records_fd),
      sink_(std::move(sink)) {
  control_.StopRequested = [this] { return stop_.load() ? SIGINT : 0; };
}

ScanRun::~ScanRun() {
  Stop();
  Join();
  CloseNames();
  CloseQuietly(records_fd_);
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

void ScanRun::CloseNames() noexcept {
  CloseQuietly(names_fd_);
  names_fd_ = -1;
}

void ScanRun::Stop() noexcept {
  if (stop_.exchange(true)) return;
  // The engine watches its end of the socket: the hang-up wakes its wait.
  // The descriptor stays open, so a reader elsewhere sees an end, not a
  // reused number.
  if (records_fd_ >= 0) ::shutdown(records_fd_, SHUT_RDWR);
}

const scan::ScanSummary& ScanRun::Join() {
  if (thread_.joinable()) thread_.join();
  return summary_;
}

}  // namespace reelsift::python
