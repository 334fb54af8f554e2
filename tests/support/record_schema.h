#ifndef REELSIFT_TESTS_SUPPORT_RECORD_SCHEMA_H_
#define REELSIFT_TESTS_SUPPORT_RECORD_SCHEMA_H_

// The one check of scan record lines against docs/scan-record.schema.json,
// by tests/support/validate_json_lines.py under Debian's python3 with its
// python3-jsonschema (scripts/install-deps.sh test installs both). A
// validator that cannot run fails the test that asked, saying why: a schema
// check that quietly does not happen would let any line through.

#include <string>

namespace reelsift::testing {

struct SchemaVerdict {
  bool ran = false;    // the validator ran and could use the schema
  bool valid = false;  // every line is one valid record (an empty text is)
  // What the validator printed: one message per bad line, "line N: ...".
  std::string messages;
};

// Checks `lines`; when the validator cannot run, the current test fails
// with the reason and the verdict has ran == false.
[[nodiscard]] SchemaVerdict CheckRecordLines(const std::string& lines);

// "" when every line of `lines` is one valid record, else what is wrong;
// for EXPECT_EQ(RecordSchemaProblems(out), "").
[[nodiscard]] std::string RecordSchemaProblems(const std::string& lines);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_RECORD_SCHEMA_H_
