#ifndef REELSIFT_SCAN_NAME_LIST_H_
#define REELSIFT_SCAN_NAME_LIST_H_

#include <optional>
#include <string>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

namespace reelsift::scan {

// Names read from a file of names, one per line or NUL-separated, without
// ever holding more than the current read and one name. Empty names are
// skipped; a last name without its separator counts. Reads only when asked
// (Fill), so a caller can wait on Fd() first and never block on a slow pipe.
// Move-only; closes what it opened.
class NameList {
 public:
  // "-" is standard input (left open at the end); anything else is opened.
  static base::Result<NameList> Open(const std::string& path, char separator);

  NameList(NameList&& other) noexcept;
  NameList& operator=(NameList&& other) noexcept;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList();

  // The next complete name, or nothing: then either Ended(), or Fill() must
  // bring more bytes.
  std::optional<std::string> Next();

  // One read(2) of the list; after it, Next() may have names. Fails with
  // the system's text.
  base::Error Fill();

  // After Next() gave nothing: true when the list has no more names.
  bool Ended() const noexcept { return ended_; }
  int Fd() const noexcept { return fd_; }

 private:
  NameList(int fd, bool owned, std::string name, char separator) noexcept;

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  char separator_ = '\n';
  bool ended_ = false;
  std::string buffer_;  // bytes read; those before head_ are handed out
  size_t head_ = 0;
  size_t scanned_ = 0;  // prefix of buffer_ searched for a separator already
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_NAME_LIST_H_
