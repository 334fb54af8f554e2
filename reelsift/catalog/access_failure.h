#ifndef REELSIFT_CATALOG_ACCESS_FAILURE_H_
#define REELSIFT_CATALOG_ACCESS_FAILURE_H_

#include <string_view>

namespace reelsift::catalog {

// Whether the record `line` is an open failure that says how the file
// could be reached (permission denied, an I/O error, too many open files,
// ...) rather than what it holds: that changes with who scans and when,
// not with the file, so it is neither kept nor served.
[[nodiscard]] bool IsAccessFailure(std::string_view line);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_ACCESS_FAILURE_H_
