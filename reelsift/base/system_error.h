#ifndef REELSIFT_BASE_SYSTEM_ERROR_H_
#define REELSIFT_BASE_SYSTEM_ERROR_H_

#include <string>
#include <utility>

#include "reelsift/base/error.h"

namespace reelsift::base {

// A failed operation on a named file, in the platform's form
// "OP PATH: description", such as "open a.mp4: no such file or directory".
class SystemError final : public ErrorBase {
 public:
  SystemError(std::string op, std::string path, std::string description, int errnum = 0)
      : op_(std::move(op)),
        path_(std::move(path)),
        description_(std::move(description)),
        errnum_(errnum) {}

  // The description of `errnum`, in lower case as users of the tool see it.
  static Error FromErrno(std::string op, std::string path, int errnum);

  std::string Text() const override { return op_ + " " + path_ + ": " + description_; }

  const std::string& Op() const noexcept { return op_; }
  const std::string& Path() const noexcept { return path_; }
  const std::string& Description() const noexcept { return description_; }
  int Errno() const noexcept { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  std::string description_;
  int errnum_ = 0;
};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_SYSTEM_ERROR_H_
