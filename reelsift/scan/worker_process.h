#ifndef REELSIFT_SCAN_WORKER_PROCESS_H_
#define REELSIFT_SCAN_WORKER_PROCESS_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "reelsift/base/descriptor.h"
#include "reelsift/scan/protocol.h"

namespace reelsift::scan {

// One worker's channel seen from the parent: the parent's end of its
// socket, with the bytes not sent yet and those received but not taken as
// an answer yet. It never waits on the worker. The worker's process is its
// launcher's child; what it holds and how long it may take is the
// scheduler's business. Move-only.
class WorkerProcess {
 public:
  // Takes over the parent's end of a worker's stream socket, which it makes
  // non-blocking.
  explicit WorkerProcess(int socket) noexcept;

  // Queues `task`'s frame and sends what the socket takes now; false when
  // the worker is gone (its socket refuses).
  [[nodiscard]] bool Send(const Task& task);
  // Sends more of what is queued; call when Fd() is writable. False when
  // the worker is gone.
  [[nodiscard]] bool Flush();
  bool Sending() const noexcept { return !outbox_.empty(); }

  enum class Received {
    kNothingYet,  // no whole answer yet
    kAnswer,      // `payload` holds the next answer
    kGone,        // the socket closed (or carried garbage) and no answer is left
  };
  // Reads what the worker has sent and takes the next answer; call again
  // for the next, until kNothingYet. Answers that came before the end of
  // the stream are all taken before kGone.
  Received Receive(std::string& payload);

  // Shuts the socket down before closing it, so the worker sees its end
  // even while a process forked from this one holds a copy of it.
  void CloseSocket() noexcept;
  int Fd() const noexcept { return socket_.Get(); }

 private:
  base::Descriptor socket_;
  std::string outbox_;
  size_t sent_ = 0;  // of outbox_
  // The descriptors that go with outbox_'s bytes: each with the first byte
  // of its task's frame, at that offset.
  struct Attached {
    size_t at = 0;
    std::shared_ptr<const base::Descriptor> descriptor;
  };
  std::deque<Attached> attached_;
  std::string inbox_;
  bool ended_ = false;  // the socket gave its end of stream or failed
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_WORKER_PROCESS_H_
