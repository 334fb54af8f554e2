// Writes the hostile variants of the given seed files into a directory, for
// looking at them, or for feeding them to the tool or fuzz_reader by hand
// (hostile_test makes the same cases itself).
//
// Usage: make_hostile OUT_DIR SEED_FILE...
// OUT_DIR is emptied first. Besides the variants it gets the standalone
// cases and an empty directory "directory.mp4", an input that is no file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/hostile_cases.h"
#include "tests/support/file_contents.h"

namespace {

namespace fs = std::filesystem;

bool WriteCase(const fs::path& dir, const reelsift::hostile::Case& c) {
  std::ofstream out(dir / c.name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(c.bytes.data()),
            static_cast<std::streamsize>(c.bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR SEED_FILE...\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "directory.mp4", ec);
  if (ec) {
    std::fprintf(stderr, "make_hostile: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<reelsift::hostile::Case> cases = reelsift::hostile::StandaloneCases();
  for (int i = 2; i < argc; ++i) {
    const std::optional<std::string> content = reelsift::testing::ReadFile(argv[i]);
    if (!content) {
      std::fprintf(stderr, "make_hostile: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<std::byte> seed = reelsift::testing::AsBytes(*content);
    auto variants = reelsift::hostile::VariantsOf(fs::path(argv[i]).filename().string(), seed);
    cases.insert(cases.end(), std::make_move_iterator(variants.begin()),
                 std::make_move_iterator(variants.end()));
  }
  for (const auto& c : cases) {
    if (!WriteCase(dir, c)) {
      std::fprintf(stderr, "make_hostile: cannot write %s\n", c.name.c_str());
      return 1;
    }
  }
  std::printf("make_hostile: %zu cases in %s\n", cases.size(), dir.c_str());
  return 0;
}
