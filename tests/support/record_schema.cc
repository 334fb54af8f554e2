/*
 * Pipes the text into a Python script's standard input and turns its exit status into a verdict. A
 * run that gives no answer is reported as a failure of the current test and leaves ran false; bad
 * records only show in the verdict, for the caller to judge.
 */
#include "tests/support/record_schema.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#ifndef REELSIFT_SOURCE_DIR
#error "REELSIFT_SOURCE_DIR must name the source tree"
#endif

namespace reelsift::testing {
namespace {

// Debian's interpreter, where python3-jsonschema installs its module; an
// interpreter found first on PATH (a virtual environment) may lack it.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kValidator[] = REELSIFT_SOURCE_DIR "/tests/support/validate_json_lines.py";
constexpr char kSchema[] = REELSIFT_SOURCE_DIR "/docs/scan-record.schema.json";
constexpr char kInstall[] = "scripts/install-deps.sh test installs python3 and python3-jsonschema";

// The validator's exit statuses.
constexpr int kValid = 0;
constexpr int kInvalid = 1;
constexpr int kNoJsonschema = 3;

}  // namespace

SchemaVerdict CheckRecordLines(const std::string& lines) {
  SchemaVerdict verdict;
  // Tested ahead of the launch so that a missing interpreter is named together with the way to
  // install it.
  if (access(kPython, X_OK) != 0) {
    ADD_FAILURE() << "cannot check records against the schema: no " << kPython << " (" << kInstall
                  << ")";
    verdict.messages = std::string("no ") + kPython;
    return verdict;
  }
  RunOptions options;
  options.stdin_mode = Stdin::kData;
  options.stdin_data = lines;
  options.timeout = std::chrono::minutes(2);
  RunResult r = ChildProcess(kPython, {kValidator, kSchema}, options).Finish();
  // Copied before the status is looked at, so the branches that fail the test return the
  // validator's output too.
  verdict.messages = r.err;
  // Status 0 gives ran and valid, 1 gives ran alone.
  if (r.exited && (r.exit_code == kValid || r.exit_code == kInvalid)) {
    verdict.ran = true;
    verdict.valid = r.exit_code == kValid;
  } else if (r.exited && r.exit_code == kNoJsonschema) {
    ADD_FAILURE() << "cannot check records against the schema: the jsonschema module is missing ("
                  << kInstall << ")";
  } else {
    ADD_FAILURE() << "cannot check records against the schema: the validator ended with "
                  << HowItEnded(r) << ": " << r.err;
  }
  return verdict;
}

std::string RecordSchemaProblems(const std::string& lines) {
  SchemaVerdict verdict = CheckRecordLines(lines);
  if (verdict.valid) return "";
  // The prefix keeps this result non-empty even when the validator printed nothing.
  if (!verdict.ran) return "the validator did not run: " + verdict.messages;
  return verdict.messages;
}

}  // namespace reelsift::testing
