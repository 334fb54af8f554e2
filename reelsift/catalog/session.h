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

struct Session {
  Store& store;
  bool changes = false;
  // Inputs handed to workers, by path as the scan spells it.
  std::multimap<std::string, Pending, std::less<>> pending;
  // The hashes of the canonical paths the walk met, and of its failures'
  // paths: appended as it goes, sorted once it is over (a set would cost a
  // node and a cache miss per path).
  std::vector<uint64_t> met;
  // Files whose size and times are as kept but that are read again for
  // their media hash (--verify=payload), by path, with the record kept.
  std::map<std::string, std::string, std::less<>> rehashed;
};

// A failure of the store while the scan runs, as the scan's failure.
inline base::Error UpdateFailure(const base::Error& e) {
  return base::Error::Make<base::TextError>("Failed to update the catalog: " + e.Text());
}

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_SESSION_H_
