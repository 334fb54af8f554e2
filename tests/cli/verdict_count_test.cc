// The verdict summary of a --verify scan: what each kind of line counts as,
// and the fault that makes the scan's status 1.

#include "reelsift/cli/verdict_count.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reelsift::cli {
namespace {

// Stands in for the sink behind the counter and keeps a copy of each line it is handed, so a test
// can compare what came through with what went in.
class Collect final : public scan::RecordSink {
 public:
  base::Error Take(const scan::Record& record, const scan::ScanTally&) override {
    lines.emplace_back(record.Line);
    // An empty Error means success; the ASSERT_FALSE on the counting sink's Take relies on it
    // testing false.
    return {};
  }
  std::vector<std::string> lines;
};

TEST(VerdictCountTest, EachFileCountsOnceByItsFreshVerdict) {
  struct Case {
    const char* name;
    std::string line;
    // Defaulted so that a case can leave it out; designated initializers must still follow the
    // order of these members.
    std::string unprinted{};
    const char* summary;
    bool faults;
  };
  // Shared by the first two cases: the same record has to give the same count whether it arrives
  // as the printed line or only as the unprinted one.
  const std::string intact = R"({"path":"a","format":{},"streams":[],"verify":{"level":"payload",)"
                             R"("verdict":"intact","evidence":[]},"schema_version":5})"
                             "\n";
  // Where a record also carries a "kept" verdict, only the one under "verify" counts: the
  // truncated file that was kept as intact gives 0 intact, 1 truncated. Changed media counts twice
  // over, as 1 intact and as 1 payload changed, and that change alone makes it a fault. In the
  // last case the quotes inside the tag are escaped, so its text must not be taken for the
  // record's own "change" member.
  const Case cases[] = {
      {.name = "a record",
       .line = intact,
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .faults = false},
      {.name = "a file a scrub read and found as kept, not printed",
       .line = "",
       .unprinted = intact,
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .faults = false},
      {.name = "changed media",
       .line = R"({"path":"a","change":"payload-changed","verify":{"level":"payload",)"
               R"("verdict":"intact","evidence":[]},"kept":{"verdict":"intact"},)"
               R"("schema_version":5})"
               "\n",
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 1 payload changed",
       .faults = true},
      {.name = "a new fault in the structure",
       .line = R"({"path":"a","change":"verdict-changed","verify":{"level":"payload",)"
               R"("verdict":"truncated","evidence":["declared-past-end"]},)"
               R"("kept":{"verdict":"intact"},"schema_version":5})"
               "\n",
       .summary = "0 intact, 1 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .faults = true},
      {.name = "a timeout",
       .line = R"({"path":"a","error":{"stage":"timeout","message":"no result within 1 s"},)"
               R"("verify":{"level":"payload","verdict":"unchecked","evidence":[],)"
               R"("reason":"timeout"},"schema_version":5})"
               "\n",
       .summary = "0 intact, 0 truncated, 0 damaged, 0 unreadable, 1 unchecked; 0 payload changed",
       .faults = false},
      {.name = "a removed path, which is no file read",
       .line = R"({"path":"a","change":"removed","schema_version":5})"
               "\n",
       .summary = "0 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .faults = false},
      {.name = "a tag that spells a change record",
       .line = R"({"path":"a","format":{"tags":{"c":"\"change\":\"payload-changed\""}},)"
               R"("streams":[],"verify":{"level":"payload","verdict":"intact","evidence":[]},)"
               R"("schema_version":5})"
               "\n",
       .summary = "1 intact, 0 truncated, 0 damaged, 0 unreadable, 0 unchecked; 0 payload changed",
       .faults = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sinks are made anew for each case, so the tallies start at zero. The scrub case still
    // expects one entry here, an empty string, not an empty list.
    Collect printed;
    VerdictCountingSink counting(printed);
    ASSERT_FALSE(counting.Take({.Line = c.line,
                                .Stage = std::nullopt,
                                .FromEngine = false,
                                .AfterCrash = false,
                                .Path = "a",
                                .Reused = false,
                                .Unprinted = c.unprinted},
                               {}));
    EXPECT_EQ(VerdictSummaryText(counting.Tally(), "payload"),
              std::string("scan: verify payload: ") + c.summary);
    // A timeout leaves its file unchecked, which is not a fault; a truncated verdict or a changed
    // payload is.
    EXPECT_EQ(counting.Tally().Faults(), c.faults);
    // Passed on as it came.
    EXPECT_EQ(printed.lines, std::vector<std::string>{c.line});
  }
}

TEST(VerdictCountTest, StructureLevelSaysNothingOfPayloads) {
  VerdictTally tally;
  // Feeds the tally directly, with no sink around it and no line feed at the end of the record.
  tally.Count(R"({"path":"a","verify":{"level":"structure","verdict":"damaged"}})");
  // The level is passed in by the caller, and with "structure" the "; 0 payload changed" ending is
  // absent.
  EXPECT_EQ(VerdictSummaryText(tally, "structure"),
            "scan: verify structure: 0 intact, 0 truncated, 1 damaged, 0 unreadable, 0 unchecked");
  EXPECT_TRUE(tally.Faults());
}

}  // namespace
}  // namespace reelsift::cli
