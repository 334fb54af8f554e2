#include <string_view>
#include <vector>

#include "reelsift/cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return reelsift::cli::Dispatch(args);
}
