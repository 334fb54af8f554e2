#ifndef REELSIFT_CATALOG_CATALOG_H_
#define REELSIFT_CATALOG_CATALOG_H_

// A scan that keeps its records in a catalog file (SQLite), so the next
// scan of the same inputs describes only what changed since.
//
// Each finished input is kept with what identifies its state (device,
// inode, size, modification and change times in nanoseconds) and what made
// its record (this library's version, FFmpeg's library versions, and the
// task's options that change a record). An input whose state and maker
// both match is served from the catalog: no worker describes it and its
// file is not opened. Open and probe failures are kept like records;
// timeouts, crashes and memory failures are not (they may depend on the
// machine), so the next scan tries again.
//
// Inputs are kept under their canonical paths, so every spelling of a root
// finds the same entries; what is printed names them as the scan spells
// them. Writes are committed about once a second: a scan killed at any
// moment leaves a valid catalog, and the next scan describes again only
// what was not committed. A catalog is used by one scan at a time, and
// read by any number of readers meanwhile (store.h).

#include <memory>
#include <string>
#include <vector>

#include "reelsift/base/result.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"

namespace reelsift::catalog {

class Store;

struct CatalogScanOptions {
  // Hand over only what changed since the catalog last saw it: records of
  // new and changed inputs, a "removed" record for each path the catalog
  // holds under a walked root that the walk did not meet, and a "moved"
  // record (without describing it) for a file met under a new path while
  // its old one is gone. Unchanged inputs are counted, not handed over.
  bool Changes = false;
  // A file whose size and modification time are as kept and whose media
  // hash or verdict is not (silent corruption, a fault in its structure)
  // keeps its last good record as its reference, and is reported on every
  // scan that reads it again, until a scan with this describes it anew.
  bool Accept = false;
  // The paths the scan was given; those that are directories are the roots
  // under which paths not met count as removed.
  std::vector<std::string> Roots;
};

// An open catalog, held for this process alone until it is destroyed.
class Catalog {
 public:
  // Opens the catalog `file`, creating it when it does not exist, bringing
  // an older layout to this one. Fails, leaving the file as it was, when it
  // is not a catalog (not SQLite, some other database, corrupt), has a
  // newer layout version, cannot be written, or is in use by another scan;
  // the text says which.
  [[nodiscard]] static base::Result<Catalog> Open(const std::string& file);

  Catalog(Catalog&&) noexcept;
  Catalog& operator=(Catalog&&) noexcept;
  ~Catalog();

 private:
  friend scan::ScanSummary Scan(Catalog&, scan::InputSource&, const CatalogScanOptions&,
                                const scan::EngineOptions&, scan::RecordSink&,
                                const scan::ScanControl&);
  Catalog(std::unique_ptr<Store> store, std::string file);
  std::unique_ptr<Store> store_;
  std::string file_;
};

// scan::Run over `inputs` with `catalog` in front: what the catalog can
// serve goes to `sink` at once, the rest is described by workers and kept.
// The catalog's own file, its journal and WAL files are never inputs (a
// walk that meets them leaves them out).
// A catalog failure while the scan runs (the file deleted or replaced
// included) ends it like a sink's failure ("Failed to update the catalog:
// ..."); what was committed stays.
[[nodiscard]] scan::ScanSummary Scan(Catalog& catalog, scan::InputSource& inputs,
                                     const CatalogScanOptions& options,
                                     const scan::EngineOptions& engine, scan::RecordSink& sink,
                                     const scan::ScanControl& control);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_CATALOG_H_
