// Damaged catalog files through the catalog's library interface: every
// truncation at a page boundary and byte flips across every page of a real
// catalog. Each run either fails with a text for the user or gives exactly
// a fresh scan's records; it never crashes (the sanitizer builds watch),
// hangs or serves a damaged record.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/catalog/catalog.h"
#include "reelsift/scan/inputs.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

namespace reelsift::catalog {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::TempDir;

// Copies each record's line as the scan hands it over. The tally is ignored, because the test
// compares records alone. Lines stay in order of arrival until ScanWith moves them out and sorts
// them.
class Collect final : public scan::RecordSink {
 public:
  base::Error Take(const scan::Record& record, const scan::ScanTally&) override {
    lines.emplace_back(record.Line);
    return {};
  }
  std::vector<std::string> lines;
};

struct Outcome {
  bool opened = false;
  // Text of the failed open or of the failed scan; empty means the run succeeded, which is how the
  // test picks its check.
  std::string failure;
  std::vector<std::string> lines;  // sorted
};

// Runs one scan of `root`: straight from the files when `file` is empty, otherwise through the
// catalog at that path. Both ways share the inputs and engine options, so a difference in the
// lines comes from the catalog.
Outcome ScanWith(const std::string& file, const std::string& root) {
  Outcome outcome;
  base::Result<scan::Inputs> inputs = scan::Inputs::Open({root}, std::nullopt, '\n');
  EXPECT_TRUE(inputs.ok());
  scan::EngineOptions engine{.Jobs = 2,
                             .Timeout = std::chrono::seconds(60),
                             .MaxMemoryMiB = 2048,
                             .WorkerProgram = REELSIFT_WORKER};
  Collect sink;
  scan::ScanSummary summary;
  if (file.empty()) {
    summary = scan::Run(*inputs, engine, sink, {});
  } else {
    base::Result<Catalog> catalog = Catalog::Open(file);
    if (!catalog.ok()) {
      // A catalog that does not open ends the run here with no lines, so the caller has only the
      // failure text to look at.
      outcome.failure = catalog.error().Text();
      return outcome;
    }
    outcome.opened = true;
    summary = Scan(*catalog, *inputs, {.Changes = false, .Roots = {root}}, engine, sink, {});
  }
  outcome.failure = summary.Failure.Text();
  outcome.lines = std::move(sink.lines);
  // The test searches these lines with binary_search and compares them with ==, and both need one
  // fixed order whatever order the records came in.
  std::sort(outcome.lines.begin(), outcome.lines.end());
  return outcome;
}

// Replaces the file and removes its journal, so that nothing an earlier variant's scan left at
// this path takes part in the next. A failed ASSERT returns from this helper only.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(path + "-journal", ignored);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

TEST(HostileCatalogTest, DamagedCatalogFailsClearlyOrGivesAFreshScansRecords) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  for (const char* f : {"h264_aac.mp4", "vp9.webm", "garbage.bin", "audio_stereo.mp3"}) {
    fs::copy_file(FixturePath(f), root + "/" + f);
  }
  const Outcome fresh = ScanWith("", root);
  const std::string good = dir.Join("good.catalog");
  ASSERT_EQ(ScanWith(good, root).failure, "");
  const std::string bytes = *ReadFile(good);
  constexpr size_t kPage = 16384;
  // Whole pages keep the zeroing below in bounds: the last page's fill ends exactly at the end of
  // the buffer.
  ASSERT_EQ(bytes.size() % kPage, 0u);

  std::vector<std::pair<std::string, std::string>> variants;
  // Starts with an empty file and stops one page short of the whole: three pages give cuts at 0,
  // 16384 and 32768.
  for (size_t size = 0; size < bytes.size(); size += kPage) {
    variants.emplace_back("cut to " + std::to_string(size), bytes.substr(0, size));
  }
  variants.emplace_back("cut inside the header", bytes.substr(0, 60));
  variants.emplace_back("cut inside a page", bytes.substr(0, kPage + 777));
  for (size_t page = 0; page * kPage < bytes.size(); ++page) {
    for (size_t at : {0,  1,  3,   5,   7,   8,   12,  16,  24,  28,   40,   56,   60,    64,
                      92, 96, 100, 101, 103, 105, 108, 120, 200, 1000, 4000, 9000, 16000, 16383}) {
      size_t offset = page * kPage + at;
      if (offset >= bytes.size()) continue;
      std::string damaged = bytes;
      // Inverting all eight bits changes the byte whatever it held. Page 2 byte 100, for example,
      // is offset 32868.
      damaged[offset] = static_cast<char>(damaged[offset] ^ 0xff);
      variants.emplace_back("page " + std::to_string(page) + " byte " + std::to_string(at),
                            std::move(damaged));
    }
    std::string zeroed = bytes;
    // Page 0 keeps its first 100 bytes, so its fill covers 100 to 16383; page 1 is cleared whole,
    // from 16384 to 32767.
    std::fill(zeroed.begin() + static_cast<ptrdiff_t>(page * kPage + (page == 0 ? 100 : 0)),
              zeroed.begin() + static_cast<ptrdiff_t>((page + 1) * kPage), '\0');
    variants.emplace_back("page " + std::to_string(page) + " zeroed", std::move(zeroed));
  }
  const std::string file = dir.Join("damaged.catalog");
  for (const auto& [name, damaged] : variants) {
    SCOPED_TRACE(name);
    WriteBytes(file, damaged);
    Outcome r = ScanWith(file, root);
    if (!r.failure.empty()) {
      // Whatever was handed over before the failure is a fresh record.
      for (const std::string& line : r.lines) {
        // A failed run may lack records, so each line is only looked up among the fresh ones; a
        // run without failure must match the full list, repeats included.
        EXPECT_TRUE(std::binary_search(fresh.lines.begin(), fresh.lines.end(), line)) << line;
      }
      continue;
    }
    EXPECT_EQ(r.lines, fresh.lines);
  }
}

}  // namespace
}  // namespace reelsift::catalog
