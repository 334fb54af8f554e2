#include "reelsift/catalog/ordered_lookup.h"

namespace reelsift::catalog {

base::Result<bool> OrderedLookup::Seek(std::string_view key) {
  if (!on_row_) return Search(key);
  // SQLite orders text under its BINARY collation as string_view compares
  // it: bytes unsigned, then the shorter first.
  int order = key.compare(walk_.Bytes(0));
  if (order == 0) return true;
  if (order < 0) return Search(key);
  for (int i = 0; i < kMaxSteps; ++i) {
    base::Result<bool> row = walk_.Step();
    if (!row.ok() || !*row) {
      Rewind();
      if (!row.ok()) return row.error();
      return false;  // every row left is before the key
    }
    order = key.compare(walk_.Bytes(0));
    if (order <= 0) return order == 0;
  }
  return Search(key);
}

base::Result<bool> OrderedLookup::Search(std::string_view key) {
  walk_.Reset();
  walk_.Bind(1, key);
  base::Result<bool> row = walk_.Step();
  if (!row.ok()) return row.error();
  on_row_ = *row;
  if (!on_row_) walk_.Reset();
  return on_row_ && key == walk_.Bytes(0);
}

void OrderedLookup::Rewind() {
  // Otherwise it is reset already.
  if (!on_row_) return;
  walk_.Reset();
  on_row_ = false;
}

}  // namespace reelsift::catalog
