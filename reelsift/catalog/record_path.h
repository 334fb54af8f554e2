#ifndef REELSIFT_CATALOG_RECORD_PATH_H_
#define REELSIFT_CATALOG_RECORD_PATH_H_

// A kept record names its input as the scan that made it spelled it
// ("lib/a.mp4"); served to a scan that spells it otherwise ("./lib/a.mp4",
// or a new name after a move), its path keys are those of this scan.

#include <string>
#include <string_view>

namespace reelsift::catalog {

// `line` (a record, as a scan writes it) with its "path" (and
// "path_base64") saying `path`. A line that does not start with them is
// returned as it is.
[[nodiscard]] std::string WithPath(std::string line, std::string_view path);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_RECORD_PATH_H_
