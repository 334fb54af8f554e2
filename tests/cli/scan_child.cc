/*
 * Runs the scan command as a child process for tests and turns its output, one JSON object per
 * line, into records that tests can compare. RunScan starts a Child and returns what Finish gives.
 * The parsing helpers take output text as a plain string and keep no state between calls. Bad
 * output is reported as a non-fatal gtest failure, so a helper carries on and returns what it
 * could read.
 */
#include "tests/cli/scan_child.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/base64.h>
}

#include "tests/support/record_schema.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::RunOptions;
using ::reelsift::testing::Stdin;

RunOptions StdinOptions(const std::optional<std::string>& stdin_data) {
  RunOptions options;
  // The test's own dispositions, so that a test can start the scan with a
  // signal ignored by ignoring it itself.
  options.default_stop_signals = false;
  // An empty string still selects kData; only nullopt leaves the default stdin mode.
  if (stdin_data) {
    options.stdin_mode = Stdin::kData;
    options.stdin_data = *stdin_data;
  }
  return options;
}

// The bytes behind `text`; a text that is not base64 fails the test.
std::string Base64Decode(const std::string& text) {
  std::string out(AV_BASE64_DECODE_SIZE(text.size()), '\0');
  int n = av_base64_decode(reinterpret_cast<uint8_t*>(out.data()), text.c_str(),
                           static_cast<int>(out.size()));
  if (n < 0) {
    ADD_FAILURE() << "not base64: " << text;
    return "";
  }
  // The buffer was sized for the longest possible result, so padding leaves spare bytes: "YQ=="
  // reserves 3 but decodes to 1.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::optional<std::string>& stdin_data)
    : ChildProcess(program, args, StdinOptions(stdin_data)) {}

Child::Child(OwnGroup, const std::string& program, const std::vector<std::string>& args)
    : ChildProcess(program, args, [] {
        RunOptions options = StdinOptions(std::nullopt);
        options.own_process_group = true;
        return options;
      }()) {}

SilentFifo::SilentFifo(const ::reelsift::testing::TempDir& dir, const std::string& name)
    : path(dir.Join(name)) {
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The shell's open for writing blocks until a reader opens the FIFO. After exec, sleep holds the
  // write end, so the reader gets neither data nor end of file. The path arrives as $0, which
  // spares it from shell quoting.
  writer = std::make_unique<Child>(
      "/bin/sh", std::vector<std::string>{"-c", "exec sleep infinity > \"$0\"", path});
}

RunResult RunScan(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_data) {
  std::vector<std::string> words = {"scan"};
  words.insert(words.end(), args.begin(), args.end());
  return Child(::reelsift::testing::ToolPath(), words, stdin_data).Finish();
}

std::string SchemaProblems(const std::string& lines) {
  return ::reelsift::testing::RecordSchemaProblems(lines);
}

std::vector<ParsedRecord> Records(const std::string& out) {
  std::vector<ParsedRecord> records;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a parse error yields a discarded value, which the object check below
    // rejects, as it does a blank line.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    ParsedRecord r;
    r.path = j.contains("path_base64") ? Base64Decode(j["path_base64"].get<std::string>())
                                       : j.value("path", std::string());
    if (j.contains("error")) r.stage = j["error"].value("stage", std::string("?"));
    r.line = line;
    records.push_back(std::move(r));
  }
  return records;
}

std::map<std::string, ParsedRecord> RecordsByPath(const std::string& out) {
  std::map<std::string, ParsedRecord> records;
  for (ParsedRecord& r : Records(out)) {
    // Copied first because the move may empty r even when emplace finds a duplicate; the earlier
    // record stays.
    std::string path = r.path;
    if (!records.emplace(path, std::move(r)).second) ADD_FAILURE() << "two records for " << path;
  }
  return records;
}

// Every line gets a newline back, even an unterminated last one: "b\na" gives "a\n", "b\n".
// Duplicates are kept.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace reelsift::cli::test
