// The catalog through its library interface: what it keeps of each kind of
// record, and what it does with entries it did not write.

#include "reelsift/catalog/catalog.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/scan/inputs.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

namespace reelsift::catalog {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::TempDir;

// The records as they come, and how many were served.
class Collect final : public scan::RecordSink {
 public:
  base::Error Take(const scan::Record& record, const scan::ScanTally&) override {
    lines.emplace_back(record.Line);
    if (record.Reused) ++reused;
    return {};
  }
  std::vector<std::string> lines;
  int reused = 0;
};

struct Outcome {
  std::vector<std::string> lines;  // sorted
  int reused = 0;
  std::string failure;
};

Outcome ScanWith(const std::string& catalog_file, const std::vector<std::string>& paths,
                 scan::EngineOptions engine = {}, scan::InputsOptions asks = {},
                 bool changes = false) {
  if (engine.WorkerProgram.empty()) engine.WorkerProgram = REELSIFT_WORKER;
  engine.Jobs = 2;
  Outcome outcome;
  base::Result<scan::Inputs> inputs = scan::Inputs::Open(paths, std::nullopt, '\n', asks);
  EXPECT_TRUE(inputs.ok());
  Collect sink;
  if (catalog_file.empty()) {
    scan::ScanSummary s = scan::Run(*inputs, engine, sink, {});
    outcome.failure = s.Failure.Text();
  } else {
    base::Result<Catalog> catalog = Catalog::Open(catalog_file);
    if (!catalog.ok()) {
      outcome.failure = catalog.error().Text();
      return outcome;
    }
    scan::ScanSummary s =
        Scan(*catalog, *inputs, {.Changes = changes, .Roots = paths}, engine, sink, {});
    outcome.failure = s.Failure.Text();
  }
  outcome.lines = std::move(sink.lines);
  std::sort(outcome.lines.begin(), outcome.lines.end());
  outcome.reused = sink.reused;
  return outcome;
}

void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A check of a file whose size and times are as kept that ends in a
// timeout or a crash (which may come from the machine) leaves the file's
// reference as it was: the next check still compares against it.
TEST(CatalogScanTest, CheckThatTimesOutOrCrashesKeepsTheReference) {
  struct Case {
    const char* name;
    const char* starts;  // REELSIFT_TEST_WORKER_STARTS
    const char* tasks;   // REELSIFT_TEST_WORKER_TASKS
    const char* stage;
  };
  const Case cases[] = {
      {.name = "timeout", .starts = "silent", .tasks = "", .stage = "timeout"},
      {.name = "crash", .starts = "ok", .tasks = "kill", .stage = "crash"},
  };
  const scan::InputsOptions payload{
      .Exclude = {}, .Frames = true, .Verify = stream::VerifyLevel::kPayload};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("lib");
    fs::create_directories(root);
    const std::string file = root + "/a.mkv";
    fs::copy_file(FixturePath("three_streams.mkv"), file);
    const std::string catalog = dir.Join("c.catalog");
    ASSERT_EQ(ScanWith(catalog, {root}, {}, payload).failure, "");
    // Silent corruption: a byte flipped, size and times kept.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    {
      std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
      bytes.seekp(st.st_size * 3 / 4);
      bytes.put('\x5a');
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    ASSERT_EQ(::setenv("REELSIFT_TEST_WORKER_STARTS", c.starts, 1), 0);
    ASSERT_EQ(::setenv("REELSIFT_TEST_WORKER_TASKS", c.tasks, 1), 0);
    Outcome failed = ScanWith(catalog, {root},
                              {.Jobs = 2,
                               .Timeout = std::chrono::milliseconds(200),
                               .MaxMemoryMiB = 2048,
                               .WorkerProgram = REELSIFT_FAULTS_WORKER},
                              payload, true);
    ::unsetenv("REELSIFT_TEST_WORKER_STARTS");
    ::unsetenv("REELSIFT_TEST_WORKER_TASKS");
    ASSERT_EQ(failed.failure, "");
    ASSERT_EQ(failed.lines.size(), 1u);
    EXPECT_NE(failed.lines[0].find(std::string("\"stage\":\"") + c.stage + "\""), std::string::npos)
        << failed.lines[0];

    Outcome checked = ScanWith(catalog, {root}, {}, payload, true);
    ASSERT_EQ(checked.lines.size(), 1u);
    EXPECT_NE(checked.lines[0].find("\"change\":\"payload-changed\""), std::string::npos)
        << checked.lines[0];
  }
}

TEST(CatalogScanTest, TimeoutsAreTriedAgainAndOpenFailuresServed) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
  fs::copy_file(FixturePath("garbage.bin"), root + "/bad.bin");
  const std::string catalog = dir.Join("c.catalog");
  // Workers that say they are ready and never answer: every input times out.
  ASSERT_EQ(::setenv("REELSIFT_TEST_WORKER_STARTS", "silent", 1), 0);
  Outcome timed_out = ScanWith(catalog, {root},
                               {.Jobs = 2,
                                .Timeout = std::chrono::milliseconds(200),
                                .MaxMemoryMiB = 2048,
                                .WorkerProgram = REELSIFT_FAULTS_WORKER});
  ::unsetenv("REELSIFT_TEST_WORKER_STARTS");
  ASSERT_EQ(timed_out.failure, "");
  ASSERT_EQ(timed_out.lines.size(), 2u);
  for (const std::string& line : timed_out.lines) {
    EXPECT_NE(line.find("\"stage\":\"timeout\""), std::string::npos) << line;
  }

  Outcome described = ScanWith(catalog, {root});
  EXPECT_EQ(described.reused, 0);
  EXPECT_EQ(described.lines, ScanWith("", {root}).lines);
  Outcome served = ScanWith(catalog, {root});
  EXPECT_EQ(served.reused, 2);  // the open failure too
  EXPECT_EQ(served.lines, described.lines);
}

TEST(CatalogScanTest, RecordMadeWithoutAPassThatCrashedIsTriedAgain) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  fs::create_directories(root);
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
  fs::copy_file(FixturePath("hdr10_hevc.mp4"), root + "/b.mp4");
  const std::string catalog = dir.Join("c.catalog");
  const scan::InputsOptions first_frame{.Exclude = {}, .FirstFrame = true};
  // Workers that die on every task asking for the first frame, as a
  // decoder crashing in that pass would.
  ASSERT_EQ(::setenv("REELSIFT_TEST_WORKER_TASKS", "kill-first-frame", 1), 0);
  Outcome without = ScanWith(catalog, {root},
                             {.Jobs = 2,
                              .Timeout = std::chrono::milliseconds(60'000),
                              .MaxMemoryMiB = 2048,
                              .WorkerProgram = REELSIFT_FAULTS_WORKER},
                             first_frame);
  ::unsetenv("REELSIFT_TEST_WORKER_TASKS");
  ASSERT_EQ(without.failure, "");
  ASSERT_EQ(without.lines.size(), 2u);
  for (const std::string& line : without.lines) {
    EXPECT_NE(line.find("\"crashed_pass\":\"first_frame\""), std::string::npos) << line;
  }

  Outcome described = ScanWith(catalog, {root}, {}, first_frame);
  EXPECT_EQ(described.reused, 0);
  EXPECT_EQ(described.lines, ScanWith("", {root}, {}, first_frame).lines);
  for (const std::string& line : described.lines) {
    EXPECT_EQ(line.find("crashed_pass"), std::string::npos) << line;
  }
  Outcome served = ScanWith(catalog, {root}, {}, first_frame);
  EXPECT_EQ(served.reused, 2);
  EXPECT_EQ(served.lines, described.lines);
}

TEST(CatalogScanTest, EntriesItDidNotWriteAreDescribedAgain) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"a record with a line feed inside", "UPDATE records SET line = line || char(10) || '{}'"},
      {"a record that is no object", "UPDATE records SET line = 'null'"},
      {"a record edited by hand",
       "UPDATE records SET line = replace(line, '\"size\"', '\"SIZE\"')"},
      {"a record as an empty blob", "UPDATE records SET line = x''"},
      {"no record", "DELETE FROM records"},
      {"a stage never kept", "UPDATE entries SET stage = 'timeout'"},
      {"an unknown maker", "UPDATE entries SET producer = producer + 7"},
      {"another path's exact bytes", "UPDATE entries SET path_bytes = CAST(path || 'x' AS BLOB)"},
      {"another maker's text", "UPDATE producers SET text = 'reelsift 0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Join("lib");
    fs::create_directories(root);
    fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a.mp4");
    fs::copy_file(FixturePath("vp9.webm"), root + "/b.webm");
    const std::string catalog = dir.Join("c.catalog");
    Outcome first = ScanWith(catalog, {root});
    ASSERT_EQ(first.failure, "");
    Sql(catalog, c.sql);
    Outcome again = ScanWith(catalog, {root});
    EXPECT_EQ(again.failure, "");
    EXPECT_EQ(again.reused, 0);
    EXPECT_EQ(again.lines, first.lines);
    // And what it wrote in their place is served.
    EXPECT_EQ(ScanWith(catalog, {root}).reused, 2);
  }
}

// The walk takes each directory's names in byte order, so its paths come
// nearly, not exactly, in the catalog's order ("a.b" sorts before "a/1"),
// and the catalog holds paths the walk no longer asks for between those it
// does: every unchanged file is served all the same, and only the new one
// is described.
TEST(CatalogScanTest, PathsOutOfTheCatalogsOrderAndGapsAreServed) {
  TempDir dir;
  const std::string root = dir.Join("lib");
  for (const char* sub : {"a", "a.b", "a b", "a-c/x", "m", "z"})
    fs::create_directories(root + "/" + sub);
  fs::copy_file(FixturePath("h264_aac.mp4"), root + "/a/1.mp4");
  const std::string bad = FixturePath("garbage.bin");
  std::vector<std::string> files = {"a/2.bin",     "a.b/1.bin", "a b/1.bin",
                                    "a-c/x/1.bin", "a-c/x.bin", "a0.bin"};
  for (int i = 0; i < 12; ++i) files.push_back("m/" + std::to_string(10 + i) + ".bin");
  for (int i = 0; i < 12; ++i) files.push_back("z/" + std::to_string(10 + i) + ".bin");
  for (const std::string& f : files) fs::copy_file(bad, root + "/" + f);
  const std::string catalog = dir.Join("c.catalog");
  ASSERT_EQ(ScanWith(catalog, {root}).failure, "");

  // More paths gone in a row than the catalog steps over before it
  // searches, and a new file between those kept.
  fs::remove_all(root + "/m");
  fs::copy_file(bad, root + "/a.b/0.bin");
  Outcome again = ScanWith(catalog, {root});
  EXPECT_EQ(again.failure, "");
  EXPECT_EQ(again.lines, ScanWith("", {root}).lines);
  EXPECT_EQ(again.reused, 1 + static_cast<int>(files.size()) - 12);
  Outcome served = ScanWith(catalog, {root});
  EXPECT_EQ(served.reused, static_cast<int>(served.lines.size()));
  EXPECT_EQ(served.lines, again.lines);
}

TEST(CatalogScanTest, CatalogTakenByAnotherConnectionIsInUse) {
  TempDir dir;
  const std::string catalog = dir.Join("c.catalog");
  base::Result<Catalog> first = Catalog::Open(catalog);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  base::Result<Catalog> second = Catalog::Open(catalog);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "it is in use by another scan");
}

}  // namespace
}  // namespace reelsift::catalog
