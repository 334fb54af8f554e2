#ifndef REELSIFT_SCAN_NAME_LIST_H_
#define REELSIFT_SCAN_NAME_LIST_H_

#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

namespace reelsift::scan {

// The longest name a list entry can usefully be: the system takes no path of
// PATH_MAX (4096) bytes or more, and FFmpeg keeps URLs in buffers of that
// size (its MAX_URL_SIZE).
inline constexpr size_t kMaxNameBytes = PATH_MAX;

// Names read from a file of names, one per line or NUL-separated, holding
// at most kMaxNameBytes + 1 bytes of the current name and one read, whatever
// the list holds (a binary file with no separator at all included). Empty
// names are skipped; a last name without its separator counts; in a list of
// lines a carriage return before the line feed is a byte of the name, as it
// is to the system. An entry longer than kMaxNameBytes comes out as its
// first kMaxNameBytes + 1 bytes, longer than any usable name, and the rest
// of it up to its separator is skipped.
//
// Never blocks by itself: opening a FIFO does not wait for a writer, and
// Fill() reads only what is there, so a caller can wait on Fd() first.
// Move-only; closes what it opened.
class NameList {
 public:
  // "-" is standard input (left open at the end); anything else is opened.
  // Fails with the system's text, for a directory too.
  [[nodiscard]] static base::Result<NameList> Open(const std::string& path, char separator);

  NameList(NameList&& other) noexcept = default;
  NameList& operator=(NameList&& other) noexcept = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList() = default;

  // The next complete name, or nothing: then either Ended(), or Fill() must
  // bring more bytes.
  [[nodiscard]] std::optional<std::string> Next();

  // At most one read(2) of the list, and none when nothing is there to read
  // yet or Next() still has names; after it, Next() may have names. Fails
  // with the system's text.
  [[nodiscard]] base::Error Fill();

  // After Next() gave nothing: true when the list has no more names.
  bool Ended() const noexcept { return ended_; }
  int Fd() const noexcept { return fd_; }

  // The memory held for names not yet handed out, in bytes.
  size_t HeldBytes() const noexcept { return buffer_.capacity(); }

 private:
  NameList(int fd, base::Descriptor owned, std::string name, char separator);

  int fd_ = -1;
  base::Descriptor owned_;  // fd_, when the list opened it
  std::string name_;
  char separator_ = '\n';
  bool ended_ = false;
  bool starved_ = true;    // Next() found no name in what was read
  bool skipping_ = false;  // the rest of an over-long entry is being skipped
  std::string buffer_;     // bytes read; those before head_ are handed out
  size_t head_ = 0;
  size_t scanned_ = 0;  // prefix of buffer_ searched for a separator already
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_NAME_LIST_H_
