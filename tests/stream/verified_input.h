#ifndef REELSIFT_TESTS_STREAM_VERIFIED_INPUT_H_
#define REELSIFT_TESTS_STREAM_VERIFIED_INPUT_H_

// What the integrity tests ask of a file: its verdict at a level, as the
// scan's worker reaches it (the probe's, or the unopened file's).

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "reelsift/stream/integrity.h"
#include "reelsift/stream/probe.h"

namespace reelsift::stream::test {

inline Integrity VerifyAt(const std::string& path, VerifyLevel level) {
  base::Result<Probe> probe =
      ProbeInput(path, ProbeOptions{.LocalOnly = true, .Frames = true, .Verify = level});
  if (!probe.ok()) return JudgeUnopened(probe.error(), path);
  EXPECT_TRUE(probe->Verify.has_value());
  return probe->Verify.value_or(Integrity{});
}

inline bool Has(const Integrity& v, IntegrityEvidence e) {
  return std::find(v.Evidence.begin(), v.Evidence.end(), e) != v.Evidence.end();
}

// The evidence's names, each followed by a blank.
inline std::string EvidenceNames(const Integrity& v) {
  std::string out;
  for (IntegrityEvidence e : v.Evidence) out += std::string(EvidenceName(e)) + " ";
  return out;
}

}  // namespace reelsift::stream::test

#endif  // REELSIFT_TESTS_STREAM_VERIFIED_INPUT_H_
