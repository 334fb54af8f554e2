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

struct Session {
  Store& store;
  bool changes = false;
  // Inputs handed to workers, by path, with what they are kept under once
  // their records come back.
  std::multimap<std::string, Entry, std::less<>> pending;
  // The hashes of the paths the walk met, and of its failures' paths:
  // appended as it goes, sorted once it is over (a set would cost a node
  // and a cache miss per path).
  std::vector<uint64_t> met;
  // Files whose size and times are as kept but that are read again for
  // their media hash (--verify=payload), by path, with the record kept.
  std::map<std::string, std::string, std::less<>> rehashed;
  // The first catalog failure; the scan ends with it.
  base::Error failure;

  void Fail(base::Error e) {
    if (!failure)
      failure = base::Error::Make<base::TextError>("Failed to update the catalog: " + e.Text());
  }
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_SESSION_H_
