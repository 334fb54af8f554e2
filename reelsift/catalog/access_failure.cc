/*
 * Searches a record's JSON text for an open-stage error code and matches it against errno values
 * in FFmpeg's form.
 */
#include "reelsift/catalog/access_failure.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

extern "C" {
#include <libavutil/error.h>
}

namespace reelsift::catalog {

bool IsAccessFailure(std::string_view line) {
  constexpr std::string_view kOpenCode = "\"error\":{\"stage\":\"open\",\"code\":";
  const size_t at = line.find(kOpenCode);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = line.substr(at + kOpenCode.size());
  int64_t code = 0;
  // Parsing stops at the first character past the number, so the rest of the record may follow it.
  if (std::from_chars(rest.data(), rest.data() + rest.size(), code).ec != std::errc()) {
    return false;
  }
  static constexpr int kAccess[] = {EACCES, EPERM, EIO,     ENOENT,  EMFILE, ENFILE,
                                    ENOMEM, EBUSY, EAGAIN,  EINTR,   ENXIO,  ENODEV,
                                    ESTALE, ELOOP, ETXTBSY, ENOTDIR, ENOLCK, ETIMEDOUT};
  // AVERROR negates errno on POSIX, so a code of -2 matches ENOENT on Linux.
  return std::any_of(std::begin(kAccess), std::end(kAccess),
                     [code](int e) { return code == AVERROR(e); });
}

}  // namespace reelsift::catalog
