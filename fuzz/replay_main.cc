// Replays inputs through the fuzz entry point without libFuzzer, so any
// compiler (and any sanitizer build) can run the seed corpus and the
// regression inputs as ordinary tests.
//
// Usage: fuzz_replay PATH...
// Each PATH is a file or a directory, whose regular files are replayed in
// name order (hidden files skipped, no recursion). A violated invariant
// aborts inside the entry point; a missing path is a failure.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/file_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The files a PATH stands for; false when it names nothing usable.
bool Expand(const fs::path& path, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      if (entry.path().filename().string().starts_with('.')) continue;
      found.push_back(entry.path());
    }
    if (ec) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
  }
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!Expand(argv[i], files)) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", argv[i]);
      return 1;
    }
  }
  for (const fs::path& file : files) {
    const std::optional<std::string> content = reelsift::testing::ReadFile(file.string());
    if (!content) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
      return 1;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(content->data());
    const auto start = std::chrono::steady_clock::now();
    // The name goes out first, so a crash report follows the input it is about.
    std::fprintf(stderr, "replay %s (%zu bytes)", file.c_str(), content->size());
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(data, content->size());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, ": ok, %.1f ms\n", took.count());
  }
  std::printf("fuzz_replay: %zu inputs replayed, no invariant violated\n", files.size());
  return 0;
}
