#include "reelsift/base/system_error.h"

#include <cctype>
#include <cstring>

namespace reelsift::base {

Error SystemError::FromErrno(std::string op, std::string path, int errnum) {
  char scratch[256];
  // GNU strerror_r returns a pointer that may or may not be `scratch`.
  std::string description = strerror_r(errnum, scratch, sizeof scratch);
  for (char& c : description) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return Error::Make<SystemError>(std::move(op), std::move(path), std::move(description), errnum);
}

}  // namespace reelsift::base
