#include <string_view>
#include <vector>

#include "reelsift/cli/dispatch.h"
#include "reelsift/cli/standard_descriptors.h"

int main(int argc, char** argv) {
  // Before anything opens a file: one must never become standard output.
  if (!reelsift::cli::OpenMissingStandardDescriptors()) return 1;
  std::vector<std::string_view> args(argv, argv + argc);
  return reelsift::cli::Dispatch(args);
}
