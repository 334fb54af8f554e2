#include "reelsift/cli/copy_output.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "reelsift/base/open_descriptors.h"
#include "reelsift/base/system_error.h"

namespace reelsift::cli {
namespace {

// Why `out` must not be written, or null when it may be.
const char* Conflict(const base::File& out, std::string_view input_url) {
  if (out.IsCharacterDevice()) return nullptr;
  const std::optional<base::FileId> out_id = out.Id();
  if (!out_id) return nullptr;
  if (base::FileIdOfPath(std::string(input_url)) == out_id) {
    return "output is the same file as the input";
  }
  // Any other name of the input ("file:x", a wrapper protocol's) is caught
  // here: FFmpeg holds the file open for reading. Standard output and error
  // first: by name they are the more telling.
  const char* verdict = nullptr;
  for (const base::OpenDescriptor& d : base::OpenDescriptors()) {
    if (d.fd == out.Fd() || d.id != *out_id) continue;
    if (d.fd == STDOUT_FILENO) return "output is the same file as standard output";
    if (d.fd == STDERR_FILENO) return "output is the same file as standard error";
    if (d.readable && !verdict) verdict = "output is the same file as the input";
  }
  return verdict;
}

}  // namespace

base::Result<base::File> CreateCopyOutput(std::string_view input_url, std::string_view output_url) {
  auto file = base::File::OpenWrite(std::string(output_url));
  if (!file.ok()) return file;
  if (const char* conflict = Conflict(*file, input_url)) {
    return base::Error::Make<base::SystemError>("open", std::string(output_url), conflict);
  }
  if (base::Error err = file->Truncate()) return err;
  return file;
}

}  // namespace reelsift::cli
