#ifndef REELSIFT_TESTS_CLI_SCAN_CHILD_H_
#define REELSIFT_TESTS_CLI_SCAN_CHILD_H_

// A child process that the scan tests can act on while it runs (signal it,
// look at its own children), and the checks every scan test makes of what
// it printed: each line valid against the record schema, records by path.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {

using ::reelsift::testing::RunResult;

// A started program with its standard output and error captured; standard
// input is /dev/null, or a pipe carrying `stdin_data` when given. Signal
// dispositions are the test's own (SIGPIPE at its default). The scan
// tests' name for the support library's child process.
class Child : public ::reelsift::testing::ChildProcess {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::optional<std::string>& stdin_data = std::nullopt);
  // In a process group of its own, as a shell starts a job: the test
  // stops and continues the whole job as Ctrl-Z and fg do.
  struct OwnGroup {};
  Child(OwnGroup, const std::string& program, const std::vector<std::string>& args);
};

// A FIFO in `dir` whose writer (a child of the test) holds it open and
// sends nothing: a demuxer reading it waits for ever.
struct SilentFifo {
  SilentFifo(const ::reelsift::testing::TempDir& dir, const std::string& name);
  std::string path;
  std::unique_ptr<Child> writer;
};

// Runs `reelsift scan ARGS...` to its end.
RunResult RunScan(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_data = std::nullopt);

// The validator's verdict on `lines` against the record schema: "" when
// every line is one valid record, else what is wrong (see
// tests/support/record_schema.h).
std::string SchemaProblems(const std::string& lines);

// One record line, parsed just enough for the tests: its path (recovered
// from path_base64 when present) and its error stage ("" when described).
struct ParsedRecord {
  std::string path;
  std::string stage;
  std::string line;
};

// Every line of a scan's output, parsed, in order.
std::vector<ParsedRecord> Records(const std::string& out);

// The records of a scan's output by path; a path seen twice fails the test.
std::map<std::string, ParsedRecord> RecordsByPath(const std::string& out);

// The lines of `text`, each with its line feed, sorted.
std::vector<std::string> SortedLines(const std::string& text);

}  // namespace reelsift::cli::test

#endif  // REELSIFT_TESTS_CLI_SCAN_CHILD_H_
