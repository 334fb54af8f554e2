#ifndef REELSIFT_CATALOG_SESSION_H_
#define REELSIFT_CATALOG_SESSION_H_

// What the catalog's input filter and record sink share during one scan.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/catalog/store.h"

namespace reelsift::catalog {

// An input handed to a worker: what it is kept under once its record
// comes back.
struct Pending {
  std::string key;  // the canonical path
  Entry entry;
};

// An input read again for its hashes: the record kept for it, and whether
// its size and modification time were as kept (a check of the same file)
// or not (a file written since).
struct Rehash {
  std::string kept;
  bool same_times = false;
};

struct Session {
  Store& store;
  bool changes = false;
  // What a check finds changed becomes the file's reference
  // (CatalogScanOptions::Accept).
  bool accept = false;
  // Inputs handed to workers, by path as the scan spells it.
  std::multimap<std::string, Pending, std::less<>> pending;
  // The hashes of the canonical paths the walk met, and of its failures'
  // paths: appended as it goes, sorted once it is over (a set would cost a
  // node and a cache miss per path).
  std::vector<uint64_t> met;
  // Files with a kept record made the same way that are read again with
  // their media hash (--verify=payload), by path: those whose size and
  // times are as kept, and with changes only, those written since.
  std::map<std::string, Rehash, std::less<>> rehashed;
};

// A failure of the store while the scan runs, as the scan's failure.
inline base::Error UpdateFailure(const base::Error& e) {
  return base::Error::Make<base::TextError>("Failed to update the catalog: " + e.Text());
}

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_SESSION_H_
