#ifndef REELSIFT_CATALOG_KEEPING_SINK_H_
#define REELSIFT_CATALOG_KEEPING_SINK_H_

#include "reelsift/catalog/session.h"
#include "reelsift/scan/engine.h"

namespace reelsift::catalog {

// The record sink in front of the caller's: keeps each described input's
// record, or its open or probe failure (but not one that says how the file
// was reached), under the canonical path and state its input was found
// in, then passes the record on. Records served from the catalog
// pass on as they are, except the empty ones of unchanged inputs when only
// changes are wanted. A catalog failure ends the scan.
class KeepingSink final : public scan::RecordSink {
 public:
  KeepingSink(Session& session, scan::RecordSink& inner) : session_(session), inner_(inner) {}

  [[nodiscard]] base::Error Take(const scan::Record& record, const scan::ScanTally& tally) override;
  // The caller's, waking for the next commit too: a scan idle on its file
  // list still commits what it described.
  scan::SinkWait Waiting() const override;
  [[nodiscard]] base::Error AfterWait(short revents, const scan::ScanTally& tally) override;

 private:
  [[nodiscard]] base::Error Keep(const scan::Record& record);

  Session& session_;
  scan::RecordSink& inner_;
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_KEEPING_SINK_H_
